/*
 * Parses short INI texts held in the test, then checks the stored values, the expanded values, the
 * error messages and the text written back. Lookup has two levels that the tests keep apart:
 * get_raw gives the stored text, while get also expands %(name)s references and turns %% into a
 * percent sign. Tables of cases drive the parameterized fixtures for raw reads, parse failures and
 * expansion, and the plain tests cover order, editing, writing, equality and files. Each test
 * builds its own document, so no order between them matters.
 */
#include "settings/ini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

using test_support::read_text;
using test_support::ScratchDir;
using test_support::write_text;
using ::testing::HasSubstr;

// One input text and the raw value that a single lookup in it must give. The name becomes part of
// the test's name, so it must be unique within the table and hold only letters and digits.
struct ReadCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  const char* expected;  // nullptr: the key is absent
};

class IniReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReadTest, StoredValue) {
  const ReadCase& c = GetParam();
  const IniDocument doc = IniDocument::parse(c.text, "case.cfg");
  // The raw lookup does no expansion, which is why LonePercentStoredRaw can expect "100%" here
  // although get refuses a value that ends in a single percent sign.
  const std::optional<std::string> value = doc.get_raw(c.section, c.key);
  if (c.expected == nullptr) {
    // The streamed *value is evaluated only when the expectation fails, which is just when the
    // optional holds something.
    EXPECT_FALSE(value.has_value()) << *value;
  } else {
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.expected);
  }
}

// A line indented deeper than its key continues the value. In ContinuationOfIndentedKey the key a
// sits at indent 2, so "more" at indent 4 joins it, while b at indent 2 starts a new key. The
// indentation of a continuation is stripped, and a blank line is kept only if more of the value
// follows: "one", "two", blank, "three" gives four lines, but blanks before the next header are
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Dialect, IniReadTest,
    ::testing::Values(
        ReadCase{"Basic", "[S]\nkey = value\n", "S", "key", "value"},
        ReadCase{"KeyCaseInsensitive", "[S]\nTone_Offset = 1\n", "S", "TONE_offset", "1"},
        ReadCase{"SectionCaseSensitive", "[S]\nk = 1\n", "s", "k", nullptr},
        ReadCase{"ColonDelimiter", "[S]\nkey: b = c\n", "S", "key", "b = c"},
        ReadCase{"FirstDelimiterSplits", "[S]\na=b:c\n", "S", "a", "b:c"},
        ReadCase{"BlanksStripped", "[S]\n \t key \t =   two  words \t\n", "S", "key", "two  words"},
        ReadCase{"EmptyValue", "[S]\nkey =\n", "S", "key", ""},
        ReadCase{"WholeLineComments", "[S]\n# one\n   ; two\nk = 1\n", "S", "k", "1"},
        ReadCase{"NoInlineComments", "[S]\nk = 1 ; not a comment # nor this\n", "S", "k",
                 "1 ; not a comment # nor this"},
        ReadCase{"CommentKeyIsNotAKey", "[S]\n#k = 1\n", "S", "#k", nullptr},
        ReadCase{"Continuation", "[S]\nk = one\n  two\n\n\tthree\nnext = 2\n", "S", "k",
                 "one\ntwo\n\nthree"},
        ReadCase{"ContinuationStopsAtSameIndent", "[S]\nk = one\nnext = two\n", "S", "k", "one"},
        ReadCase{"TrailingBlankLinesDropped", "[S]\nk = one\n  two\n\n\n[T]\n", "S", "k",
                 "one\ntwo"},
        ReadCase{"CommentInsideValueSkipped", "[S]\nk = one\n# note\n  two\n", "S", "k",
                 "one\ntwo"},
        ReadCase{"IndentedFirstKey", "[S]\n   k = v\n", "S", "k", "v"},
        ReadCase{"ContinuationOfIndentedKey", "[S]\n  a = 1\n    more\n  b = 2\n", "S", "a",
                 "1\nmore"},
        ReadCase{"IndentedLineAfterHeaderIsAKey", "[S]\n  k = v\n", "S", "k", "v"},
        ReadCase{"HeaderIsGreedy", "[a]b]\nk = v\n", "a]b", "k", "v"},
        ReadCase{"TextAfterHeaderIgnored", "[S] trailing\nk = v\n", "S", "k", "v"},
        ReadCase{"CrLfLines", "[S]\r\nk = v\r\n  w\r\n", "S", "k", "v\nw"},
        ReadCase{"DefaultFallback", "[DEFAULT]\nk = d\n[S]\nx = 1\n", "S", "k", "d"},
        ReadCase{"SectionOverridesDefault", "[DEFAULT]\nk = d\n[S]\nk = s\n", "S", "k", "s"},
        ReadCase{"DefaultMayBeReopened", "[DEFAULT]\na = 1\n[S]\n[DEFAULT]\nb = 2\n", "S", "b",
                 "2"},
        ReadCase{"UnknownSectionHasNoDefaults", "[DEFAULT]\nk = d\n", "S", "k", nullptr},
        ReadCase{"LonePercentStoredRaw", "[S]\nk = 100%\n", "S", "k", "100%"}),
    [](const auto& info) { return std::string(info.param.name); });

// A text that must not parse, with a piece of the message that tells this failure from the others.
struct FailCase {
  const char* name;
  const char* text;
  const char* message;  // a piece of the error message
};

class IniFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(IniFailTest, WholeParseFailsNamingFileAndLine) {
  const FailCase& c = GetParam();
  try {
    IniDocument::parse(c.text, "tones.cfg");
    // Reached only if parse returned. FAIL records the failure and leaves the function without
    // throwing, so the handler below cannot swallow it.
    FAIL() << "parsed";
  } catch (const IniError& e) {
    EXPECT_THAT(e.what(), HasSubstr("'tones.cfg'"));
    EXPECT_THAT(e.what(), HasSubstr(c.message));
    // A broken line may hold a password: the message names the line, never its text.
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("secret")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dialect, IniFailTest,
    ::testing::Values(
        FailCase{"DuplicateSection", "[Tone1]\na = 1\n[Tone2]\n\n\n\n[Tone2]\n",
                 "[line  7]: section 'Tone2' already exists"},
        FailCase{"DuplicateKeyIgnoringCase", "[S]\nKey = 1\nkEY = 2\n",
                 "[line  3]: key 'key' in section 'S' already exists"},
        FailCase{"DuplicateKeyAcrossReopenedDefault", "[DEFAULT]\na = 1\n[DEFAULT]\nA = 2\n",
                 "[line  4]"},
        FailCase{"KeyBeforeAnySection", "; header comment\nk = secret\n[S]\n", "[line  2]"},
        FailCase{"LineWithoutDelimiter", "[S]\nk = v\npassword secret\n", "[line  3]"},
        FailCase{"EmptyKey", "[S]\n = v\n", "[line  2]"},
        FailCase{"EmptyHeader", "[S]\n[]\n", "[line  2]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniDocument, LeadingByteOrderMarkIsIgnored) {
  const IniDocument doc = IniDocument::parse("\xEF\xBB\xBF[Tone1]\ndescription = a\n");
  EXPECT_EQ(doc.sections(), std::vector<std::string>{"Tone1"});
  EXPECT_EQ(doc.get("Tone1", "description"), "a");
  // The mark is not kept in the document, so writing does not put it back.
  EXPECT_EQ(doc.to_string(), "[Tone1]\ndescription = a\n\n");
  // Only at the very start: elsewhere the bytes are text like any other.
  EXPECT_THROW(IniDocument::parse("\n\xEF\xBB\xBF[Tone1]\n"), IniError);
}

TEST(IniDocument, SectionsAndKeysKeepFileOrder) {
  const IniDocument doc =
      IniDocument::parse("[DEFAULT]\nd = 0\nb = 9\n[Zeta]\nB = 1\nA = 2\n[Alpha]\n[s]\n[S]\n");
  // DEFAULT is left out of the list, and s and S count as two sections.
  EXPECT_EQ(doc.sections(), (std::vector<std::string>{"Zeta", "Alpha", "s", "S"}));
  // The section's own keys come first, then those it inherits. DEFAULT also holds b, but it is
  // listed once, at the section's place.
  EXPECT_EQ(doc.keys("Zeta"), (std::vector<std::string>{"b", "a", "d"}));
  // Alpha is empty and has d only through DEFAULT; an unknown section inherits nothing.
  EXPECT_TRUE(doc.has_key("Alpha", "D"));
  EXPECT_FALSE(doc.has_key("Nope", "d"));
  // Unlike keys, entries leaves out what comes from DEFAULT: only b and a are counted.
  EXPECT_EQ(doc.entries("Zeta").size(), 2u);
  EXPECT_FALSE(doc.has_section("DEFAULT"));
  EXPECT_THROW(doc.entries("Nope"), IniError);
}

struct GetCase {
  const char* name;
  const char* key;
  const char* expected;
};

// home is set in both sections with different values, so each expected result shows which one a
// reference picked. nested needs two steps: it refers to both, which refers to home.
const char* const kInterpolated =
    "[DEFAULT]\n"
    "home = /srv\n"
    "path = %(home)s/audio\n"
    "[S]\n"
    "pct = 100%%\n"
    "both = %(home)s is 50%% full\n"
    "upper = %(HOME)s\n"
    "via_default = %(path)s\n"
    "nested = [%(both)s]\n"
    "home = /data\n"
    "plain = no percent\n";

class IniGetTest : public ::testing::TestWithParam<GetCase> {};

TEST_P(IniGetTest, Interpolated) {
  const IniDocument doc = IniDocument::parse(kInterpolated);
  // value() throws on an empty optional, so an absent key fails the test.
  EXPECT_EQ(doc.get("S", GetParam().key).value(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Interpolation, IniGetTest,
                         ::testing::Values(GetCase{"DoubledPercent", "pct", "100%"},
                                           // references resolve in the section first, then DEFAULT
                                           GetCase{"SectionValueWins", "both", "/data is 50% full"},
                                           GetCase{"ReferenceNameIgnoresCase", "upper", "/data"},
                                           GetCase{"DefaultValueResolvedInSection", "via_default",
                                                   "/data/audio"},
                                           GetCase{"Nested", "nested", "[/data is 50% full]"},
                                           GetCase{"Plain", "plain", "no percent"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IniInterpolation, DefaultSectionReadsItsOwnValues) {
  const IniDocument doc = IniDocument::parse(kInterpolated);
  // The same stored path gives /data/audio when read through S: references resolve from the
  // section asked for, not from the one that holds the value.
  EXPECT_EQ(doc.get("DEFAULT", "path").value(), "/srv/audio");
  EXPECT_EQ(doc.get_raw("S", "pct").value(), "100%%");
  // An absent key or section is an empty result, not an error.
  EXPECT_FALSE(doc.get("S", "absent").has_value());
  EXPECT_FALSE(doc.get("Nope", "pct").has_value());
}

TEST(IniInterpolation, BadValuesRefusedOnGet) {
  // All of these parse, since percent signs are checked only when a value is expanded. The key a
  // exists so that nos fails for its missing "s" and not for an unknown name. loop_a and loop_b
  // refer to each other and would never end.
  const IniDocument doc = IniDocument::parse(
      "[S]\nsecret = abc%def\ntrail = 5%\nunknown = %(nope)s\nunclosed = %(home\n"
      "nos = %(a)x\nloop_a = %(loop_b)s\nloop_b = x%(loop_a)s\na = 1\n");
  for (const char* key : {"secret", "trail", "unknown", "unclosed", "nos", "loop_a"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(doc.get("S", key), IniError);
  }
  // The value may be a secret: the message names the key, never the text.
  try {
    // The loop above has already required this call to throw, so only the message is checked here.
    doc.get("S", "secret");
  } catch (const IniError& e) {
    EXPECT_THAT(e.what(), HasSubstr("'secret'"));
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("abc")));
  }
}

TEST(IniInterpolation, ReferenceDepthLimitedToTen) {
  // k0 -> k1 -> ... -> kN, kN plain. N = 10 expands; N = 11 exceeds the depth limit.
  auto chain = [](int n) {
    // chain(2) gives k0 = %(k1)s, k1 = %(k2)s, k2 = end: n references in a row.
    std::string text = "[S]\n";
    for (int i = 0; i < n; ++i) {
      text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
    }
    text += "k" + std::to_string(n) + " = end\n";
    return IniDocument::parse(text);
  };
  EXPECT_EQ(chain(10).get("S", "k0").value(), "end");
  EXPECT_THROW(chain(11).get("S", "k0"), IniError);
}

TEST(IniInterpolation, FanOutIsBounded) {
  // k0 holds ten references to k1, k1 ten to k2, ... kN is ten characters: 10^(N+1) bytes.
  auto fan = [](int n) {
    std::string text = "[S]\n";
    for (int i = 0; i < n; ++i) {
      text += "k" + std::to_string(i) + " = ";
      for (int r = 0; r < 10; ++r) text += "%(k" + std::to_string(i + 1) + ")s";
      text += "\n";
    }
    text += "k" + std::to_string(n) + " = 0123456789\n";
    return IniDocument::parse(text);
  };
  // k3 is 10 characters, k2 expands to 100, k1 to 1000 and k0 to 10000.
  EXPECT_EQ(fan(3).get("S", "k0").value().size(), 10000u);
  // 10 GB from a file of 600 bytes: refused instead of running out of memory.
  try {
    // Nine levels stay within the depth limit of ten, so it is the size limit that must stop this
    // one.
    fan(9).get("S", "k0");
    ADD_FAILURE() << "expanded";
  } catch (const IniError& e) {
    EXPECT_THAT(e.what(), HasSubstr("grows beyond 1048576 bytes"));
  }
}

TEST(IniDocument, SetValidatesAndKeepsPlace) {
  IniDocument doc = IniDocument::parse("[S]\nfirst = 1\nSecond = 2\n");
  // The key matches whatever its case, so the value changes in place and the name stays in lower
  // case; a new key such as third goes to the end.
  doc.set("S", "SECOND", "two");
  doc.set("S", "third", "50%% and %(first)s");
  EXPECT_EQ(
      doc.entries("S"),
      (IniDocument::Entries{{"first", "1"}, {"second", "two"}, {"third", "50%% and %(first)s"}}));
  EXPECT_EQ(doc.get("S", "third").value(), "50% and 1");

  // In "a%%%" the first two signs form a pair and the third is left alone.
  for (const char* bad : {"50%", "%", "%(first)", "%()s", "a%%%"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(doc.set("S", "first", bad), IniError);
  }
  // A refused set leaves the old value in place.
  EXPECT_EQ(doc.get_raw("S", "first").value(), "1");
  EXPECT_THROW(doc.set("Missing", "k", "v"), IniError);

  // DEFAULT takes values without having been added, whereas set does not create any other missing
  // section.
  doc.set("DEFAULT", "shared", "x");
  EXPECT_EQ(doc.get("S", "shared").value(), "x");
}

TEST(IniDocument, AddAndRemoveSections) {
  IniDocument doc;
  doc.add_section("Tone1");
  EXPECT_THROW(doc.add_section("Tone1"), IniError);
  EXPECT_THROW(doc.add_section("DEFAULT"), IniError);
  doc.add_section("tone1");  // names are exact
  doc.set("Tone1", "a", "1");
  doc.remove_section("Tone1");
  // Removing an unknown section does nothing.
  doc.remove_section("NotThere");
  EXPECT_EQ(doc.sections(), (std::vector<std::string>{"tone1"}));
}

TEST(IniWrite, Format) {
  const IniDocument doc = IniDocument::parse(
      "# comment dropped\n"
      "[S]\n"
      "Key=value\n"
      "multi = one\n"
      "    two\n"
      "\n"
      "    three\n"
      "empty =\n"
      "[DEFAULT]\n"
      "d: 1\n"
      "[T]\n");
  // DEFAULT is written first wherever it stood in the input. Continuation lines get one tab, even
  // the blank one, which keeps it part of the value, and every section ends with a blank line.
  EXPECT_EQ(doc.to_string(),
            "[DEFAULT]\n"
            "d = 1\n"
            "\n"
            "[S]\n"
            "key = value\n"
            "multi = one\n"
            "\ttwo\n"
            "\t\n"
            "\tthree\n"
            "empty = \n"
            "\n"
            "[T]\n"
            "\n");
  EXPECT_EQ(IniDocument::parse(doc.to_string()), doc);
  EXPECT_EQ(IniDocument().to_string(), "");
}

TEST(IniWrite, LineBreaksInSetValuesStayInsideTheValue) {
  IniDocument doc;
  doc.add_section("S");
  // "\r\n" counts as one break, so this value has four lines. Written without indentation, "b"
  // would read back as a line of its own with no delimiter.
  doc.set("S", "k", "a\r\nb\rc\nd");
  doc.set("S", "after", "1");
  const IniDocument back = IniDocument::parse(doc.to_string());
  EXPECT_EQ(back.get_raw("S", "k").value(), "a\nb\nc\nd");
  // The key after the value must survive too: the continuation ends where it should.
  EXPECT_EQ(back.keys("S"), (std::vector<std::string>{"k", "after"}));
}

TEST(IniEquality, IgnoresOrderButNotContent) {
  const IniDocument a = IniDocument::parse("[A]\nx = 1\ny = 2\n[B]\nz = 3\n");
  EXPECT_EQ(a, IniDocument::parse("[B]\nz = 3\n[A]\ny = 2\nX = 1\n"));
  EXPECT_NE(a, IniDocument::parse("[A]\nx = 1\ny = 2\n[B]\nz = 4\n"));
  EXPECT_NE(a, IniDocument::parse("[A]\nx = 1\ny = 2\n"));
  // An empty section counts as content.
  EXPECT_NE(a, IniDocument::parse("[A]\nx = 1\ny = 2\n[B]\nz = 3\n[C]\n"));
  // The same three keys and values, but y has moved from A to B.
  EXPECT_NE(a, IniDocument::parse("[A]\nx = 1\n[B]\nz = 3\ny = 2\n"));
  EXPECT_NE(a, IniDocument::parse("[DEFAULT]\nq = 1\n[A]\nx = 1\ny = 2\n[B]\nz = 3\n"));
}

TEST(IniFile, MissingFile) {
  ScratchDir dir{"halvane-set"};
  // With true as second argument a missing file reads as an empty document; by default it is an
  // error.
  EXPECT_EQ(IniDocument::read_file(dir.file("none.cfg"), true), IniDocument());
  EXPECT_THROW(IniDocument::read_file(dir.file("none.cfg")), IniError);
  try {
    write_text(dir.file("bad.cfg"), "[S]\nk = 1\nk = 2\n");
    // The flag forgives only absence: a file that exists and does not parse still throws.
    IniDocument::read_file(dir.file("bad.cfg"), true);
    FAIL();
  } catch (const IniError& e) {
    // The path is quoted as the console shows text, a backslash (Windows' separator) doubled.
    std::string shown;
    for (const char c : dir.file("bad.cfg"))
      shown += c == '\\' ? std::string(2, c) : std::string(1, c);
    EXPECT_THAT(e.what(), HasSubstr("'" + shown + "'"));
  }
}

TEST(IniFile, FailedWriteLeavesNothing) {
  ScratchDir dir{"halvane-set"};
  const IniDocument doc = IniDocument::parse("[S]\n");
  // The parent folder does not exist. The write reports the system's error rather than an
  // IniError, and creates neither the folder nor a temporary file.
  EXPECT_THROW(doc.write_file(dir.file("missing/config.cfg")), std::system_error);
  EXPECT_EQ(dir.count(), 0u);
}

}  // namespace
}  // namespace halvane
