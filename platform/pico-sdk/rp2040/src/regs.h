// RP2040 register map: the blocks and fields the board SDK uses, from the
// RP2040 datasheet. One place for every address and bit.
#pragma once

#include <stdint.h>

namespace rp2040 {

inline volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
// A read for its side effect (the read-to-clear registers).
inline void touch(uint32_t addr) {
  const uint32_t v = reg(addr);
  (void)v;
}

// Atomic register aliases of the APB/AHB peripherals (not SIO).
constexpr uint32_t kAliasXor = 0x1000;
constexpr uint32_t kAliasSet = 0x2000;
constexpr uint32_t kAliasClr = 0x3000;
inline void hw_set(uint32_t addr, uint32_t mask) { reg(addr + kAliasSet) = mask; }
inline void hw_clear(uint32_t addr, uint32_t mask) { reg(addr + kAliasClr) = mask; }
// Writes `value` into the `mask` bits only.
inline void hw_write_masked(uint32_t addr, uint32_t value, uint32_t mask) {
  reg(addr + kAliasXor) = (reg(addr) ^ value) & mask;
}

// One instance of a peripheral: its registers and its bit in RESETS. The
// drivers' block() lookups are forced inline, so that each access folds the
// choice of instance in (out of line they cost 300 bytes of flash).
struct Block {
  uint32_t base;
  uint32_t reset_bit;
  volatile uint32_t& operator[](uint32_t offset) const { return reg(base + offset); }
};

namespace resets {
constexpr uint32_t kBase = 0x4000c000;
constexpr uint32_t kReset = kBase + 0x0;
constexpr uint32_t kWdsel = kBase + 0x4;
constexpr uint32_t kResetDone = kBase + 0x8;
enum Block : uint32_t {
  kAdc = 1u << 0,
  kI2c0 = 1u << 3,
  kI2c1 = 1u << 4,
  kIoBank0 = 1u << 5,
  kIoQspi = 1u << 6,
  kPadsBank0 = 1u << 8,
  kPadsQspi = 1u << 9,
  kPllSys = 1u << 12,
  kPllUsb = 1u << 13,
  kRtc = 1u << 15,
  kSpi0 = 1u << 16,
  kSpi1 = 1u << 17,
  kSysCfg = 1u << 18,
  kTimer = 1u << 21,
  kUart0 = 1u << 22,
  kUart1 = 1u << 23,
  kUsbCtrl = 1u << 24,
  kAll = 0x01ffffff,
};
}  // namespace resets

namespace psm {
constexpr uint32_t kBase = 0x40010000;
constexpr uint32_t kWdsel = kBase + 0x8;
constexpr uint32_t kRosc = 1u << 0;
constexpr uint32_t kXosc = 1u << 1;
constexpr uint32_t kAll = 0x1ffff;
// What a watchdog reboot resets: every domain but the oscillators, which
// keep running.
constexpr uint32_t kReboot = kAll & ~(kRosc | kXosc);
}  // namespace psm

namespace xosc {
constexpr uint32_t kBase = 0x40024000;
constexpr uint32_t kCtrl = kBase + 0x00;
constexpr uint32_t kStatus = kBase + 0x04;
constexpr uint32_t kStartup = kBase + 0x0c;
constexpr uint32_t kCtrlFreqRange1To15MHz = 0xaa0;
constexpr uint32_t kCtrlEnable = 0xfabu << 12;
constexpr uint32_t kStatusStable = 1u << 31;
}  // namespace xosc

namespace pll_sys {
constexpr uint32_t kBase = 0x40028000;
constexpr uint32_t kCs = kBase + 0x0;
constexpr uint32_t kPwr = kBase + 0x4;
constexpr uint32_t kFbdivInt = kBase + 0x8;
constexpr uint32_t kPrim = kBase + 0xc;
constexpr uint32_t kCsLock = 1u << 31;
constexpr uint32_t kPwrPd = 1u << 0;
constexpr uint32_t kPwrPostdivPd = 1u << 3;
constexpr uint32_t kPwrVcoPd = 1u << 5;
constexpr uint32_t kPrimPostdiv1Shift = 16;
constexpr uint32_t kPrimPostdiv2Shift = 12;
}  // namespace pll_sys

namespace clocks {
constexpr uint32_t kBase = 0x40008000;
// Each clock generator: CTRL, DIV, SELECTED.
constexpr uint32_t kRefCtrl = kBase + 0x30;
constexpr uint32_t kRefDiv = kBase + 0x34;
constexpr uint32_t kRefSelected = kBase + 0x38;
constexpr uint32_t kSysCtrl = kBase + 0x3c;
constexpr uint32_t kSysDiv = kBase + 0x40;
constexpr uint32_t kSysSelected = kBase + 0x44;
constexpr uint32_t kPeriCtrl = kBase + 0x48;
constexpr uint32_t kSysResusCtrl = kBase + 0x78;
constexpr uint32_t kRefSrcRosc = 0x0;
constexpr uint32_t kRefSrcXosc = 0x2;
constexpr uint32_t kRefSrcMask = 0x3;
constexpr uint32_t kSysSrcRef = 0x0;
constexpr uint32_t kSysSrcAux = 0x1;
constexpr uint32_t kSysAuxPllSys = 0x0u << 5;
constexpr uint32_t kSysAuxMask = 0x7u << 5;
constexpr uint32_t kPeriEnable = 1u << 11;
constexpr uint32_t kPeriAuxClkSys = 0x0u << 5;
constexpr uint32_t kDivInt1 = 1u << 8;
}  // namespace clocks

namespace watchdog {
constexpr uint32_t kBase = 0x40058000;
constexpr uint32_t kCtrl = kBase + 0x00;
constexpr uint32_t kLoad = kBase + 0x04;
constexpr uint32_t kReason = kBase + 0x08;
constexpr uint32_t kScratch4 = kBase + 0x1c;
constexpr uint32_t kTick = kBase + 0x2c;
constexpr uint32_t kCtrlTrigger = 1u << 31;
constexpr uint32_t kCtrlEnable = 1u << 30;
constexpr uint32_t kCtrlPauseDbg1 = 1u << 26;
constexpr uint32_t kCtrlPauseDbg0 = 1u << 25;
constexpr uint32_t kCtrlPauseJtag = 1u << 24;
constexpr uint32_t kTickEnable = 1u << 9;
constexpr uint32_t kReasonTimer = 1u << 0;
constexpr uint32_t kReasonForce = 1u << 1;
constexpr uint32_t kLoadMax = 0xffffff;
}  // namespace watchdog

namespace timer {
constexpr uint32_t kBase = 0x40054000;
constexpr uint32_t kTimeHr = kBase + 0x08;
constexpr uint32_t kTimeLr = kBase + 0x0c;
constexpr uint32_t kAlarm0 = kBase + 0x10;
constexpr uint32_t kArmed = kBase + 0x20;
constexpr uint32_t kTimeRawH = kBase + 0x24;
constexpr uint32_t kTimeRawL = kBase + 0x28;
constexpr uint32_t kIntr = kBase + 0x34;
constexpr uint32_t kInte = kBase + 0x38;
constexpr uint32_t alarm(unsigned n) { return kAlarm0 + 4 * n; }
}  // namespace timer

namespace io_bank0 {
constexpr uint32_t kBase = 0x40014000;
constexpr uint32_t ctrl(unsigned gpio) { return kBase + 8 * gpio + 4; }
constexpr uint32_t kIntr0 = kBase + 0xf0;
constexpr uint32_t kProc0Inte0 = kBase + 0x100;
constexpr uint32_t kProc0Ints0 = kBase + 0x120;
constexpr uint32_t kCtrlFuncselMask = 0x1f;
}  // namespace io_bank0

namespace pads_bank0 {
constexpr uint32_t kBase = 0x4001c000;
constexpr uint32_t gpio(unsigned n) { return kBase + 4 + 4 * n; }
constexpr uint32_t kPde = 1u << 2;
constexpr uint32_t kPue = 1u << 3;
constexpr uint32_t kIe = 1u << 6;
constexpr uint32_t kOd = 1u << 7;
}  // namespace pads_bank0

namespace sio {
constexpr uint32_t kBase = 0xd0000000;
constexpr uint32_t kGpioIn = kBase + 0x04;
constexpr uint32_t kGpioOut = kBase + 0x10;
constexpr uint32_t kGpioOutSet = kBase + 0x14;
constexpr uint32_t kGpioOutClr = kBase + 0x18;
constexpr uint32_t kGpioOe = kBase + 0x20;
constexpr uint32_t kGpioOeSet = kBase + 0x24;
constexpr uint32_t kGpioOeClr = kBase + 0x28;
}  // namespace sio

namespace uart {
constexpr uint32_t kBase0 = 0x40034000;
constexpr uint32_t kBase1 = 0x40038000;
constexpr uint32_t kDr = 0x000;
constexpr uint32_t kFr = 0x018;
constexpr uint32_t kIbrd = 0x024;
constexpr uint32_t kFbrd = 0x028;
constexpr uint32_t kLcrH = 0x02c;
constexpr uint32_t kCr = 0x030;
constexpr uint32_t kIfls = 0x034;
constexpr uint32_t kImsc = 0x038;
constexpr uint32_t kIcr = 0x044;
constexpr uint32_t kDmacr = 0x048;
constexpr uint32_t kFrBusy = 1u << 3;
constexpr uint32_t kFrRxfe = 1u << 4;
constexpr uint32_t kFrTxff = 1u << 5;
constexpr uint32_t kLcrHPen = 1u << 1;
constexpr uint32_t kLcrHEps = 1u << 2;
constexpr uint32_t kLcrHStp2 = 1u << 3;
constexpr uint32_t kLcrHFen = 1u << 4;
constexpr uint32_t kLcrHWlenShift = 5;
constexpr uint32_t kCrUarten = 1u << 0;
constexpr uint32_t kCrTxe = 1u << 8;
constexpr uint32_t kCrRxe = 1u << 9;
constexpr uint32_t kCrRtsen = 1u << 14;
constexpr uint32_t kCrCtsen = 1u << 15;
constexpr uint32_t kImscRx = 1u << 4;
constexpr uint32_t kImscTx = 1u << 5;
constexpr uint32_t kImscRt = 1u << 6;
}  // namespace uart

namespace i2c {
constexpr uint32_t kBase0 = 0x40044000;
constexpr uint32_t kBase1 = 0x40048000;
constexpr uint32_t kCon = 0x00;
constexpr uint32_t kTar = 0x04;
constexpr uint32_t kDataCmd = 0x10;
constexpr uint32_t kFsSclHcnt = 0x1c;
constexpr uint32_t kFsSclLcnt = 0x20;
constexpr uint32_t kIntrMask = 0x30;
constexpr uint32_t kRawIntrStat = 0x34;
constexpr uint32_t kRxTl = 0x38;
constexpr uint32_t kTxTl = 0x3c;
constexpr uint32_t kClrIntr = 0x40;
constexpr uint32_t kClrTxAbrt = 0x54;
constexpr uint32_t kClrStopDet = 0x60;
constexpr uint32_t kEnable = 0x6c;
constexpr uint32_t kRxflr = 0x78;
constexpr uint32_t kSdaHold = 0x7c;
constexpr uint32_t kTxAbrtSource = 0x80;
constexpr uint32_t kFsSpklen = 0xa0;
constexpr uint32_t kConMasterMode = 1u << 0;
constexpr uint32_t kConSpeedFast = 2u << 1;
constexpr uint32_t kConRestartEn = 1u << 5;
constexpr uint32_t kConSlaveDisable = 1u << 6;
constexpr uint32_t kConTxEmptyCtrl = 1u << 8;
constexpr uint32_t kCmdRead = 1u << 8;
constexpr uint32_t kCmdStop = 1u << 9;
constexpr uint32_t kCmdRestart = 1u << 10;
constexpr uint32_t kRawRxFull = 1u << 2;
constexpr uint32_t kRawTxEmpty = 1u << 4;
constexpr uint32_t kRawTxAbrt = 1u << 6;
constexpr uint32_t kRawStopDet = 1u << 9;
constexpr uint32_t kAbrt7bAddrNoack = 1u << 0;
}  // namespace i2c

namespace spi {
constexpr uint32_t kBase0 = 0x4003c000;
constexpr uint32_t kBase1 = 0x40040000;
constexpr uint32_t kCr0 = 0x00;
constexpr uint32_t kCr1 = 0x04;
constexpr uint32_t kDr = 0x08;
constexpr uint32_t kSr = 0x0c;
constexpr uint32_t kCpsr = 0x10;
constexpr uint32_t kDmacr = 0x24;
constexpr uint32_t kCr0SpoShift = 6;
constexpr uint32_t kCr0SphShift = 7;
constexpr uint32_t kCr0ScrShift = 8;
constexpr uint32_t kCr1Sse = 1u << 1;
constexpr uint32_t kSrTnf = 1u << 1;
constexpr uint32_t kSrRne = 1u << 2;
constexpr uint32_t kSrBsy = 1u << 4;
}  // namespace spi

namespace ppb {
constexpr uint32_t kNvicIser = 0xe000e100;
constexpr uint32_t kNvicIcer = 0xe000e180;
constexpr uint32_t kNvicIcpr = 0xe000e280;
constexpr uint32_t kVtor = 0xe000ed08;
constexpr uint32_t kScr = 0xe000ed10;
}  // namespace ppb

// Clock frequencies after start-up.
constexpr uint32_t kXoscHz = 12000000;
constexpr uint32_t kSysHz = 125000000;
constexpr uint32_t kPeriHz = kSysHz;

// Number of interrupt lines of the processor (IRQ 0..25) and vector-table
// entries (16 system exceptions first).
constexpr unsigned kIrqCount = 26;
constexpr unsigned kVectorCount = 16 + 32;

}  // namespace rp2040
