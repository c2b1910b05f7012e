// FirmwareTest for the front-end's operations: every test also starts and
// ends with the log threshold at its initial value (7), so that a test that
// changes it cannot change what the next one prints.
#pragma once

#include "tests/fake_firmware/fixture.h"
#include "uefi/console/console.h"

class FrontEndTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    log_threshold = 7;
  }
  void TearDown() override {
    log_threshold = 7;
    FirmwareTest::TearDown();
  }
};
