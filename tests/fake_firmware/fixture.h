// A GoogleTest fixture around the fake firmware: a fresh firmware for each
// test, handed to the front-end through firmware_system_table, and every
// misuse that the firmware noticed reported as a failure at the end.
#pragma once

#include <gtest/gtest.h>

#include <new>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi/entry/firmware/firmware.h"

class FirmwareTest : public ::testing::Test {
 protected:
  fake::FakeFirmware fw;

  void SetUp() override { firmware_system_table = fw.system_table(); }

  void TearDown() override {
    report_violations();
    firmware_system_table = nullptr;
  }

  // A fresh firmware in place of the present one, for tests that run a
  // table of cases each on its own firmware.
  void renew_firmware() {
    report_violations();
    fw.~FakeFirmware();
    new (&fw) fake::FakeFirmware();
    firmware_system_table = fw.system_table();
  }

  void report_violations() {
    for (const std::string &v : fw.violations()) ADD_FAILURE() << "firmware misuse: " << v;
    fw.clear_violations();
  }
};
