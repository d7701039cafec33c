/*
 * Drives FlagSet through tables of argument lists and checks the parsed values, the leftover
 * arguments, the error kinds and the printed text. A flag is registered first and hands back a
 * pointer; Parse then fills the value behind it, and the tests read it only after Parse succeeds.
 * Printed text goes to a temporary file passed to the constructor, so it can be compared to the
 * byte. A fresh FlagSet is built for each case, which keeps values from one case out of the next.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace edge::app {
namespace {

// Captures what the flag set prints.
class Output {
 public:
  Output() : f_(std::tmpfile()) {}
  ~Output() { std::fclose(f_); }
  std::FILE* file() const { return f_; }
  // Flushes pending writes, then rewinds and reads to the end of the file. The read leaves the
  // position at the end again, so calling this does not lose what was captured.
  std::string text() const {
    std::fflush(f_);
    std::string out;
    std::rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

struct Parsed {
  std::string a, b;
  std::vector<std::string> rest;
};

// What both string flags print, whatever order they were registered in. The default A\x appears
// quoted with its backslash doubled, the empty default of -b is not mentioned, and the line break
// inside the description of -b continues at the same indent.
const char kUsage[] =
    "Usage of sub:\n"
    "  -alpha string\n"
    "    \tfirst flag (default \"A\\\\x\")\n"
    "  -b string\n"
    "    \tsecond\n"
    "    \tflag\n";

TEST(FlagSet, AcceptsTheUsualSpellingsAndStopsAtTheFirstNonFlag) {
  struct Case {
    std::vector<std::string> args;
    Parsed want;
  };
  const Case cases[] = {
      {{}, {"A\\x", "", {}}},
      {{"-alpha", "1"}, {"1", "", {}}},
      {{"-alpha=1", "--b", "2"}, {"1", "2", {}}},
      {{"--alpha=", "-b=x=y"}, {"", "x=y", {}}},
      {{"-b", "-alpha"}, {"A\\x", "-alpha", {}}},  // a string flag takes the next argument
      {{"-alpha", "1", "-alpha", "2"}, {"2", "", {}}},
      {{"word", "-alpha", "1"}, {"A\\x", "", {"word", "-alpha", "1"}}},
      {{"-alpha", "1", "extra", "-b", "2"}, {"1", "", {"extra", "-b", "2"}}},
      {{"--", "-alpha", "1"}, {"A\\x", "", {"-alpha", "1"}}},
      {{"-", "-alpha", "1"}, {"A\\x", "", {"-", "-alpha", "1"}}},
  };
  for (const Case& tc : cases) {
    Output out;
    FlagSet fs("sub", out.file());
    std::string* a = fs.String("alpha", "A\\x", "first flag");
    std::string* b = fs.String("b", "", "second\nflag");
    ASSERT_TRUE(fs.Parse(tc.args)) << ::testing::PrintToString(tc.args);
    EXPECT_EQ(*a, tc.want.a) << ::testing::PrintToString(tc.args);
    EXPECT_EQ(*b, tc.want.b) << ::testing::PrintToString(tc.args);
    EXPECT_EQ(fs.Args(), tc.want.rest) << ::testing::PrintToString(tc.args);
    // A successful parse prints nothing.
    EXPECT_EQ(out.text(), "");
  }
}

TEST(FlagSet, ErrorsPrintTheMessageAndTheSortedFlagList) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // "" = help
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-alpha", "1", "-Alpha", "2"}, "flag provided but not defined: -Alpha"},
      {{"-alpha"}, "flag needs an argument: -alpha"},
      {{"-b=1", "--b"}, "flag needs an argument: -b"},
      {{"---alpha"}, "bad flag syntax: ---alpha"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-alpha", "1", "-help", "-x"}, ""},
  };
  for (const Case& tc : cases) {
    Output out;
    FlagSet fs("sub", out.file());
    // Registered in reverse order on purpose: kUsage lists alpha first, so the match below shows
    // that the list is sorted and not kept in registration order.
    fs.String("b", "", "second\nflag");
    fs.String("alpha", "A\\x", "first flag");
    auto r = fs.Parse(tc.args);
    ASSERT_FALSE(r) << ::testing::PrintToString(tc.args);
    // Help is an error of its own kind: callers can tell it from a bad command line, and the usage
    // text comes without a message line before it.
    if (tc.message.empty()) {
      EXPECT_TRUE(Is(r.error(), ErrHelp));
      EXPECT_FALSE(Is(r.error(), ErrFlagParse));
      EXPECT_EQ(out.text(), kUsage);
    } else {
      EXPECT_TRUE(Is(r.error(), ErrFlagParse));
      EXPECT_EQ(r.error().message(), tc.message);
      EXPECT_EQ(out.text(), tc.message + "\n" + kUsage);
    }
  }
}

TEST(FlagSet, BackQuotedWordNamesTheValue) {
  Output out;
  FlagSet fs("x", out.file());
  // The quoted word replaces "string" as the name of the value and loses its quotes in the
  // description.
  fs.String("dir", "", "the `folder` to use");
  fs.String("v", "", "one letter");
  EXPECT_EQ(fs.Usage(),
            "Usage of x:\n"
            "  -dir folder\n"
            "    \tthe folder to use\n"
            "  -v string\n"
            "    \tone letter\n");
}

}  // namespace
}  // namespace edge::app

// A bool flag never takes the next argument: "--json x" sets it to true and leaves "x" in Args().
// A value has to be joined with "=", and "yes" is not an accepted one.
TEST(FlagSetBool, AloneOrWithAnExplicitValue) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool value;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, true, false, {}},
      {{"-json"}, true, true, {}},
      {{"--json", "x"}, true, true, {"x"}},
      {{"-json=false"}, true, false, {}},
      {{"-json=1"}, true, true, {}},
      {{"-json=yes"}, false, false, {}},
  };
  for (const Case& c : cases) {
    std::FILE* sink = std::tmpfile();
    edge::app::FlagSet fs("check", sink);
    bool* v = fs.Bool("json", false, "JSON");
    auto r = fs.Parse(c.args);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << ::testing::PrintToString(c.args);
    // The value and the remaining arguments are checked only after success; a failed parse is
    // judged by its error kind alone.
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << ::testing::PrintToString(c.args);
      EXPECT_EQ(fs.Args(), c.rest);
    } else {
      EXPECT_TRUE(edge::Is(r.error(), edge::app::ErrFlagParse));
    }
    std::fclose(sink);
  }
}
