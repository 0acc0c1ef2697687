// What tests need to know about where they run.
#pragma once

namespace labtest {

// The Windows build runs under Wine, which lacks or differs in some behaviour (see reference notes in the docs);
// tests that meet such a gap say so and adapt. Always false natively.
bool UnderWine();

}  // namespace labtest
