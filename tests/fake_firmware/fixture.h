// A GoogleTest fixture around the fake firmware: a fresh firmware for each
// test, handed to the front-end through firmware_system_table, and every
// misuse that the firmware noticed reported as a failure at the end.
#pragma once

#include <gtest/gtest.h>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi/entry/firmware.h"

class FirmwareTest : public ::testing::Test {
 protected:
  fake::FakeFirmware fw;

  void SetUp() override { firmware_system_table = fw.system_table(); }

  void TearDown() override {
    for (const std::string &v : fw.violations()) ADD_FAILURE() << "firmware misuse: " << v;
    firmware_system_table = nullptr;
  }
};
