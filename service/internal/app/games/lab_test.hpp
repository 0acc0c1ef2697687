// The games channel's lab fixture: a service core logged in to the lab's backend, with a recording bridge and a
// games key of its own, for the tests of a session's games and of the games-only mode.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "base/text/encoding.hpp"
#include "core/clientapi/testlab.hpp"
#include "service/internal/app/account/lab_test.hpp"
#include "service/internal/app/games/fakes_test.hpp"
#include "service/internal/app/session/fakes_test.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {

class GamesLabTest : public SessionsTest {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    ASSERT_TRUE(labctl::Reset());
    SessionsTest::SetUp();
    keys = std::make_shared<awg::KeyStore>(
        awg::KeyStore::Options{datadir::Dir{scratch.path(), {}}.AWGKey(), d.Protect, d.Unprotect});
    auto key = keys->Key();
    ASSERT_TRUE(key);
    mine = text::Base64(std::span<const uint8_t>((*key)->Public()));
    d.API = std::make_shared<const clientapi::Client>(
        clientapi::Client{.HTTP = clientapi::testlab::LabHTTP(), .DeviceKey = "0123456789ab"});
    d.AWG = bridge;
    d.AWGKeys = keys;
  }

  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  std::shared_ptr<awg::KeyStore> keys;
  std::string mine;  // the key's public half, as the backend shows it
};

}  // namespace app
