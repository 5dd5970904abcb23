#include "satrace.h"

#include <gtest/gtest.h>

#include "board_fixture.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"

namespace {

class Trace : public zarvik_test::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    stdio_init_all();
  }
};

TEST_F(Trace, EntryPrefixIsMicrosecondsSinceBootInEightDigits) {
  QuorvelTrace_Init(true);
  QuorvelTrace_GroupOn(MainSections);
  sleep_us(123);
  QuorvelTrace_Entry(MainSections, "first\n");
  sleep_us(1500000 - board.since_boot());
  QuorvelTrace_Entry(MainSections, "second\n");
  sleep_us(123456789 - board.since_boot());
  QuorvelTrace_Entry(MainSections, "late");
  EXPECT_EQ(uart_text(), "00000123: first\r\n01500000: second\r\n123456789: late");
}

TEST_F(Trace, GroupNumbersFromTwelveUpAreRejected) {
  QuorvelTrace_Init(true);
  QuorvelTrace_GroupOn(TraceMax);
  QuorvelTrace_GroupOn(200);
  for (unsigned g = 0; g < TraceMax; ++g) EXPECT_FALSE(quorvelTraceMap[g]) << g;
  EXPECT_FALSE(QuorvelTrace_IsGroupOn(12));
  EXPECT_FALSE(QuorvelTrace_IsGroupOn(0xFFFFFFFFu));
  QuorvelTrace_Entry(12, "never\n");
  QuorvelTrace_GroupOff(12);  // no effect, no fault
  EXPECT_EQ(uart_text(), "");
}

TEST_F(Trace, GlobalSwitchSilencesEntriesButNotGroupTests) {
  QuorvelTrace_Init(false);
  QuorvelTrace_GroupOn(EEPROM);
  EXPECT_TRUE(QuorvelTrace_IsGroupOn(EEPROM));
  QuorvelTrace_Entry(EEPROM, "hidden\n");
  EXPECT_EQ(uart_text(), "");
  QuorvelTrace_GlobalOn();
  QuorvelTrace_Entry(EEPROM, "shown\n");
  QuorvelTrace_GlobalOff();
  QuorvelTrace_Entry(EEPROM, "hidden\n");
  EXPECT_NE(uart_text().find("shown\r\n"), std::string::npos);
  EXPECT_EQ(uart_text().find("hidden"), std::string::npos);
}

TEST_F(Trace, InitSwitchesEveryGroupOffAndOnlyTheNamedGroupPrints) {
  QuorvelTrace_Init(true);
  QuorvelTrace_GroupOn(PMU);
  QuorvelTrace_GroupOn(UART);
  QuorvelTrace_Init(true);
  for (unsigned g = 0; g < TraceMax; ++g) EXPECT_FALSE(QuorvelTrace_IsGroupOn(g)) << g;
  QuorvelTrace_GroupOn(MainSections);
  QuorvelTrace_Entry(Charging, "off\n");
  QuorvelTrace_Entry(MainSections, "on\n");
  QuorvelTrace_GroupOff(MainSections);
  QuorvelTrace_Entry(MainSections, "off again\n");
  std::string text = uart_text();
  EXPECT_NE(text.find(": on\r\n"), std::string::npos);
  EXPECT_EQ(text.find("off"), std::string::npos);
}

}  // namespace
