// What tests need to know about where they run.
#pragma once

namespace labtest {

// The Windows build runs under Wine, which lacks or differs in some behaviour (see reference notes in the docs);
// tests that meet such a gap say so and adapt. Always false natively.
bool UnderWine();

// Whether this runs inside the sealed lab network (LAB_CA names the lab's authority, which the system trusts there).
bool InLab();

}  // namespace labtest
