// The harness's own watch over the programs it starts: a sanitizer report on
// a program's standard error fails the running test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

// Reports come in several shapes, so the table pairs each with text around it, and the last row
// guards against taking ordinary server messages for a report.
TEST(Harness, SanitizerReportsAreFoundInStandardError) {
  struct Case {
    const char* label;
    std::string err;
    // The match starts at the report's own line: the leak row skips the log note and the =====
    // rule above ==12==, while the runtime error row keeps its file position.
    std::string want;  // the report's first line, or "" for none
  } cases[] = {
      {"leak", "05/Jan 12:00:00 note\n=====\n==12==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak",
       "==12==ERROR: LeakSanitizer: detected memory leaks"},
      {"invalid access", "==7==ERROR: AddressSanitizer: heap-buffer-overflow on address",
       "==7==ERROR: AddressSanitizer: heap-buffer-overflow on address"},
      {"undefined behaviour", "x\ntornel/a.cc:3:9: runtime error: signed integer overflow\n",
       "tornel/a.cc:3:9: runtime error: signed integer overflow"},
      {"a crash in the sanitizer's handler", "AddressSanitizer:DEADLYSIGNAL\n", "AddressSanitizer:DEADLYSIGNAL"},
      {"the leak check could not run", "==3==LeakSanitizer has encountered a fatal error.\n",
       "==3==LeakSanitizer has encountered a fatal error."},
      {"a data race", "==================\nWARNING: ThreadSanitizer: data race (pid=41)\n  Write of size 8",
       "WARNING: ThreadSanitizer: data race (pid=41)"},
      {"a crash under ThreadSanitizer", "ThreadSanitizer:DEADLYSIGNAL\n", "ThreadSanitizer:DEADLYSIGNAL"},
      {"ThreadSanitizer could not start", "FATAL: ThreadSanitizer: unexpected memory mapping 0x7f0000-0x7f1000\n",
       "FATAL: ThreadSanitizer: unexpected memory mapping 0x7f0000-0x7f1000"},
      {"the server's own messages only", "05/Jan 12:00:00 tornel_open_port: bind(80): Permission denied\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string report = e2e::sanitizer_report(c.err);
    // Without a newline, find gives npos and substr keeps the whole text; an empty report stays
    // empty and so equals the last row's "".
    EXPECT_EQ(report.substr(0, report.find('\n')), c.want);
  }
}

TEST(Harness, AReportFailsTheTestWhenTheProcessIsReaped) {
  e2e::TempDir dir;
  // Passes only if the block raises exactly one non-fatal failure containing this text, so
  // reporting once in wait_exit and again in the destructor would break it. The echo exits 0,
  // which leaves the text on standard error as the cause.
  EXPECT_NONFATAL_FAILURE(
      {
        e2e::Process p({"/bin/sh", "-c", "echo '==9==ERROR: LeakSanitizer: detected memory leaks' >&2"}, dir.path());
        p.wait_exit();
      },
      "sanitizer report from /bin/sh");
}

}  // namespace
