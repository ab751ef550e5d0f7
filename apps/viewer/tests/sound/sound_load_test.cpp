// Reading the sound folder: WAV files, engine.txt, and which engine plays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "child.h"
#include "sound.h"
#include "sound_wav_writer.h"
#include "tarnwick/base/captured_stderr.h"

namespace tarnwick::viewer::sound {
namespace {

using testing_support::mono_wav;
using testing_support::TempDir;
using testing_support::WavWriter;
using testing_support::write_bytes;
using ::testing::HasSubstr;
using ::testing::Not;

// The samples sit in a std::string, so zero bytes inside a WAV survive, and the view handed to
// decode_wav uses the string's size instead of stopping at a terminator.
std::optional<LoadedSound> decode(const std::string& bytes) {
  return decode_wav({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Builds a raw chunk body for cases that go through chunk() instead of data(), where the size in
// the chunk header has to differ from the bytes present, or an odd byte has to follow. The cast to
// an unsigned type keeps the bit pattern, so -1 becomes 0xffff.
std::string i16_bytes(std::initializer_list<std::int16_t> samples) {
  std::string out;
  for (auto s : samples) WavWriter::put16(out, static_cast<std::uint16_t>(s));
  return out;
}

struct WavCase {
  const char* what;
  std::string bytes;
  // An empty vector is not the same as none: it stands for a file that is accepted and holds no
  // samples, as in the empty data chunk case.
  std::optional<std::vector<float>> samples;  // none: refused
  // Compared after a successful decode, so the refused cases leave it at 0.
  float rate = 0;
};

TEST(SoundWav, DecodesGoodFilesAndRefusesTheRest) {
  // The scale from 16-bit samples to floats: -32768 becomes exactly -1 and 32767 falls just short
  // of 1. Dividing by a power of two is exact here, which is why the test can compare floats for
  // equality.
  const auto s = [](float v) { return v / 32768.0f; };
  // Channels are averaged into one: 1000 and -3000 give -1000, and five sixes with a 12 give 42 /
  // 6 = 7. A size past the end of the file is forgiven for the data chunk, which is cut to whole
  // frames: 10, 20, 30 in stereo holds one frame, mean 15, and the 30 is dropped. The same overrun
  // in another chunk refuses the file.
  const std::vector<WavCase> cases = {
      {"mono", WavWriter().fmt(1, 1, 22050, 16).data({0, 16384, -32768, 32767}).bytes(),
       std::vector<float>{0, 0.5f, -1, s(32767)}, 22050},
      {"stereo is the mean of left and right", WavWriter().fmt(1, 2, 44100, 16).data({1000, -3000, 32767, 32767}).bytes(),
       std::vector<float>{s(-1000), s(32767)}, 44100},
      {"six channels", WavWriter().fmt(1, 6, 48000, 16).data({6, 6, 6, 6, 6, 12}).bytes(), std::vector<float>{s(7)}, 48000},
      {"a data chunk past the end is cut to the file",
       WavWriter().fmt(1, 1, 8000, 16).chunk("data", i16_bytes({100, 200, 300}), 1000).bytes(),
       std::vector<float>{s(100), s(200), s(300)}, 8000},
      {"a cut stereo chunk keeps whole frames",
       WavWriter().fmt(1, 2, 8000, 16).chunk("data", i16_bytes({10, 20, 30}), 4000).bytes(),
       std::vector<float>{s(15)}, 8000},
      {"an odd byte at the end of a mono file is dropped",
       WavWriter().fmt(1, 1, 8000, 16).chunk("data", i16_bytes({7, 9}) + "\x01").bytes(), std::vector<float>{s(7), s(9)},
       8000},
      {"padded and unknown chunks are skipped",
       WavWriter().chunk("LIST", "abc").fmt(1, 1, 8000, 16).chunk("junk", "12345").data({42}).bytes(),
       std::vector<float>{s(42)}, 8000},
      {"the last fmt chunk before the data counts",
       WavWriter().fmt(1, 1, 8000, 8).fmt(1, 1, 11025, 16).data({1}).bytes(), std::vector<float>{s(1)}, 11025},
      {"an empty data chunk", WavWriter().fmt(1, 1, 8000, 16).data({}).bytes(), std::vector<float>{}, 8000},
      {"8-bit", WavWriter().fmt(1, 1, 8000, 8).chunk("data", "\x80\x90").bytes(), std::nullopt},
      {"24-bit", WavWriter().fmt(1, 1, 8000, 24).chunk("data", std::string(6, '\x10')).bytes(), std::nullopt},
      {"float samples", WavWriter().fmt(3, 1, 8000, 16).data({1, 2}).bytes(), std::nullopt},
      {"extensible format", WavWriter().fmt(0xfffe, 2, 8000, 16).data({1, 2}).bytes(), std::nullopt},
      {"no channels", WavWriter().fmt(1, 0, 8000, 16).data({1, 2}).bytes(), std::nullopt},
      {"rate 0", WavWriter().fmt(1, 1, 0, 16).data({1, 2}).bytes(), std::nullopt},
      {"data before fmt", WavWriter().data({1, 2}).fmt(1, 1, 8000, 16).bytes(), std::nullopt},
      {"no data chunk", WavWriter().fmt(1, 1, 8000, 16).bytes(), std::nullopt},
      {"a chunk that runs past the end", WavWriter().fmt(1, 1, 8000, 16).chunk("junk", "ab", 64).data({1}).bytes(),
       std::nullopt},
      {"a chunk header cut short", WavWriter().fmt(1, 1, 8000, 16).raw("dat").bytes(), std::nullopt},
      {"fmt fields past the end of the file", WavWriter().chunk("fmt ", std::string("\x01\x00\x01\x00", 4)).bytes(),
       std::nullopt},
      {"not RIFF", "RIFX" + WavWriter().fmt(1, 1, 8000, 16).data({1}).bytes().substr(4), std::nullopt},
      {"not WAVE", WavWriter().fmt(1, 1, 8000, 16).data({1}).bytes().replace(8, 4, "AVI "), std::nullopt},
      {"fewer than 20 bytes", std::string("RIFF\x08\x00\x00\x00WAVEdata", 16), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sound = decode(c.bytes);
    // This has to be an ASSERT: if decoding succeeded where a refusal was expected, going on would
    // dereference the empty c.samples below.
    ASSERT_EQ(sound.has_value(), c.samples.has_value());
    // The count the loader checks against its budget, found without decoding.
    const auto count = wav_sample_count({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()});
    // The count is of samples after the channels are averaged, so the stereo case with four values
    // gives 2. It must also refuse exactly the files that decoding refuses, or the budget would be
    // worked out from a file that yields no sound.
    EXPECT_EQ(count, c.samples ? std::optional<std::size_t>(c.samples->size()) : std::nullopt);
    if (!sound) continue;
    EXPECT_EQ(sound->samples, *c.samples);
    EXPECT_EQ(sound->rate, c.rate);
  }
}

// Runs the body inside the constructor with stderr captured and keeps what was printed. The
// capture ends with the constructor, so a failure reported later by the test is not swallowed. The
// body's results have to leave through variables captured by reference.
struct Logged {
  std::string text;
  template <class F>
  explicit Logged(F&& body) {
    // Must be made before the body runs, or the first lines printed would be missed.
    tarnwick::CapturedStderr captured;
    body();
    text = captured.end();
  }
};

// Files are judged by their content, not their extension: "plain" loads without one, while
// notes.txt is warned of because it does not hold a WAV.
TEST(SoundFolder, LoadsEveryWavInPathOrderAndWarnsOfTheRest) {
  TempDir dir;
  const auto folder = dir / "sounds";
  // This name differs from the next by case alone, so the test needs a file system that keeps
  // both. Two samples here and three there tell the files apart once they are loaded.
  write_bytes(folder / "a.WAV", mono_wav({0.25f, 0.25f}, 8000));
  write_bytes(folder / "a.wav", mono_wav({0.5f, 0.5f, 0.5f}, 8000));
  write_bytes(folder / "engine_idle.wav", mono_wav({0.1f, -0.1f}, 22050));
  write_bytes(folder / "plain", mono_wav({0.0f, 1.0f}, 8000));
  write_bytes(folder / "notes.txt", "these are not samples\n");
  std::filesystem::create_directories(folder / "more.wav");  // a folder: skipped quietly

  SoundSet set;
  const Logged log([&] { set = load_sounds(folder); });
  ASSERT_EQ(set.sounds.size(), 4u);
  // Byte order: "a.WAV" < "a.wav" < "engine_idle.wav" < "plain".
  EXPECT_EQ(set.sounds[0].samples.size(), 2u);
  EXPECT_EQ(set.sounds[1].samples.size(), 3u);
  // Both files reduce to the name "a". The earlier sound stays in the list without a name that
  // leads to it, hence four sounds but three names.
  EXPECT_EQ(set.names.at("a"), 1u);  // the later path takes the name
  EXPECT_EQ(set.names.at("engine_idle"), 2u);
  EXPECT_EQ(set.names.at("plain"), 3u);
  EXPECT_EQ(set.names.size(), 3u);
  EXPECT_EQ(set.sounds[2].rate, 22050.0f);
  EXPECT_THAT(log.text, HasSubstr((folder / "notes.txt").string() + ": not a 16-bit WAV file"));
  EXPECT_THAT(log.text, Not(HasSubstr("more.wav")));
  // The summary counts loaded sounds, not names, so the file that lost its name is included.
  EXPECT_THAT(log.text, HasSubstr("sound: 4 sounds from " + folder.string()));
}

// The budget is measured in decoded floats, four bytes a sample, not in file bytes: ten mono
// samples take 20 bytes on disk and 40 here. Sounds are considered in path order, and one that
// does not fit is passed over without ending the search.
TEST(SoundFolder, SoundsPastTheBudgetAreLeftOutAndNamed) {
  TempDir dir;
  const auto folder = dir / "sounds";
  // Their samples take 40, 48, 16 and 40 bytes.
  write_bytes(folder / "a.wav", mono_wav(std::vector<float>(10, 0.1f), 8000));
  // 24 values in two channels make 12 averaged samples, so 48 bytes of floats.
  write_bytes(folder / "b.wav", WavWriter().fmt(1, 2, 8000, 16).data(std::vector<std::int16_t>(24, 9)).bytes());
  write_bytes(folder / "c.wav", mono_wav(std::vector<float>(4, 0.2f), 8000));
  write_bytes(folder / "d.wav", mono_wav(std::vector<float>(10, 0.3f), 8000));
  const auto path = [&](const char* name) { return (folder / name).string(); };
  struct Case {
    const char* what;
    std::uint64_t budget;
    std::vector<std::string> loaded;
    std::string warning;  // empty: none
  };
  // With 64 bytes, a takes 40, b would bring the total to 88 and is left out, c makes 56, and d
  // would make 96 and is left out. With 143, a, b and c reach 104 and d would reach 144, one byte
  // too many. A total equal to the budget is accepted.
  const Case cases[] = {
      {"the game's budget holds them all", SAMPLE_BUDGET, {"a", "b", "c", "d"}, ""},
      {"a budget they fill exactly", 144, {"a", "b", "c", "d"}, ""},
      {"a later sound that still fits is loaded", 64, {"a", "c"},
       "sound: 2 sounds left out, past the 64 bytes all sounds may take together: " + path("b.wav") + ", " +
           path("d.wav")},
      {"one byte short", 143, {"a", "b", "c"},
       "sound: 1 sound left out, past the 143 bytes all sounds may take together: " + path("d.wav")},
      {"no room at all", 0, {},
       "sound: 4 sounds left out, past the 0 bytes all sounds may take together: " + path("a.wav") + ", " +
           path("b.wav") + ", " + path("c.wav") + ", " + path("d.wav")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoundSet set;
    const Logged log([&] { set = load_sounds(folder, c.budget); });
    std::vector<std::string> loaded;
    std::uint64_t taken = 0;
    // The names here are distinct, so walking them visits the same sounds as the list. The size
    // check below confirms that no nameless sound was kept.
    for (const auto& [name, index] : set.names) {
      loaded.push_back(name);
      taken += set.sounds.at(index).samples.size() * sizeof(float);
    }
    // Sorted so that the comparison does not rest on the order in which the name map is walked.
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(set.sounds.size(), c.loaded.size());
    EXPECT_LE(taken, c.budget);
    if (c.warning.empty()) {
      EXPECT_THAT(log.text, Not(HasSubstr("left out")));
    } else {
      // The added newline proves that the list of paths ends there, with no further file named.
      EXPECT_THAT(log.text, HasSubstr(c.warning + "\n"));
    }
    EXPECT_THAT(log.text, HasSubstr("sound: " + std::to_string(c.loaded.size()) + " sounds from " + folder.string()));
  }

  // Past a few, the warning counts the rest.
  for (int i = 0; i < 12; ++i) write_bytes(folder / ("e" + std::to_string(i) + ".wav"), mono_wav({0.5f}, 8000));
  // The four earlier files and the twelve new ones make 16, none of which fits in 0 bytes. Eight
  // are named and the other eight are counted. Byte order puts e10 and e11 before e2, so they are
  // among the named ones.
  const Logged log([&] { load_sounds(folder, 0); });
  EXPECT_THAT(log.text, HasSubstr("sound: 16 sounds left out, past the 0 bytes all sounds may take together: " +
                                  path("a.wav") + ", " + path("b.wav") + ", " + path("c.wav") + ", " + path("d.wav") +
                                  ", " + path("e0.wav") + ", " + path("e1.wav") + ", " + path("e10.wav") + ", " +
                                  path("e11.wav") + " and 8 more\n"));
}

// A missing folder is not treated as an error that stops loading: the result is an empty set, and
// the usual summary line reports 0 sounds.
TEST(SoundFolder, AMissingFolderGivesNoSounds) {
  TempDir dir;
  SoundSet set;
  const Logged log([&] { set = load_sounds(dir / "nowhere"); });
  EXPECT_TRUE(set.sounds.empty());
  EXPECT_TRUE(set.names.empty());
  EXPECT_THAT(log.text, HasSubstr("sound: 0 sounds from " + (dir / "nowhere").string()));
}

TEST(EngineTxt, ReadsLoopsAndTheOverrun) {
  struct Case {
    const char* what;
    const char* text;
    EngineDesc want;
  };
  // Each expected value lists the loops, the overrun's name and the overrun's rpm. A bad line is
  // dropped by itself and its neighbours still count. "1e3" is read as 1000, while "nan" and "inf"
  // are refused although number parsers commonly accept them. A text without an overrun line
  // leaves it unset, with no fallback to the built-in one.
  const std::vector<Case> cases = {
      {"loops sorted by rpm, comments and blank lines",
       "# the engine\n\nengine_high 4740\nengine_idle 840   # ticking over\r\nengine_mid\t2235\n",
       {{{"engine_idle", 840}, {"engine_mid", 2235}, {"engine_high", 4740}}, std::nullopt, 0}},
      {"the last overrun line counts", "a 900\noverrun off 2250\nb 1800\noverrun lift 3000\n",
       {{{"a", 900}, {"b", 1800}}, "lift", 3000}},
      {"an rpm of 0 or less drops the loop", "engine_idle 0\nengine_low -5\nengine_mid 2235\n",
       {{{"engine_mid", 2235}}, std::nullopt, 0}},
      {"an overrun line without its rpm is ignored", "engine_idle 840\noverrun engine_off\n",
       {{{"engine_idle", 840}}, std::nullopt, 0}},
      {"rpms that are not numbers are ignored", "a fast\nb 1e3\nc nan\nd inf\noverrun off x\noverrun off 0\n",
       {{{"b", 1000}}, std::nullopt, 0}},
      {"lines of other lengths are ignored", "a\nb 1000 extra\nnot overrun off 2000\nc 1200\n",
       {{{"c", 1200}}, std::nullopt, 0}},
      {"an empty file has no loops and no overrun", "", {{}, std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_engine_txt(c.text), c.want);
  }
}

TEST(EngineTxt, WithoutTheFileTheBuiltInEngineIsUsed) {
  const EngineDesc built = built_in_engine();
  // An ASSERT, because front() and back() on an empty list would be undefined.
  ASSERT_EQ(built.loops.size(), 4u);
  EXPECT_EQ(built.loops.front(), (EngineDesc::Loop{"engine_idle", 840}));
  EXPECT_EQ(built.loops.back(), (EngineDesc::Loop{"engine_high", 4740}));
  EXPECT_EQ(built.overrun, "engine_off");
  EXPECT_EQ(built.overrun_rpm, 2250);

  // Loops a line each, twice as long as a description may be: every one
  // of them is there, but the file is refused.
  std::string long_text;
  while (long_text.size() < (std::size_t{2} << 20)) long_text += "engine_idle 900\n";
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no engine.txt
    EngineDesc want;
    std::string why;  // the warning's reason; empty: no warning
  };
  // The overrun is left unset here, so the readable file case also shows that a file replaces the
  // built-in engine completely and does not borrow its overrun.
  EngineDesc one_loop;
  one_loop.loops = {{"engine_idle", 900}};
  // The size reason stops before the limit itself, so the test does not repeat that number. The
  // byte 0xff cannot occur in UTF-8, and the good line before it does not save the file: a refusal
  // drops the whole description.
  const Case cases[] = {
      {"no engine.txt", std::nullopt, built, ""},
      {"a readable file", "engine_idle 900\n", one_loop, ""},
      {"a file over the limit", long_text, built, "too large: " + std::to_string(long_text.size()) + " bytes, the most is "},
      {"a file that is not UTF-8", "engine_idle 900\n\xff\n", built, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that an engine.txt written by an earlier one cannot be read
    // by the case that expects none.
    TempDir dir;
    if (c.text) write_bytes(dir / "engine.txt", *c.text);
    EngineDesc desc;
    const Logged log([&] { desc = read_engine_desc(dir.path()); });
    EXPECT_EQ(desc, c.want);
    if (c.why.empty()) {
      // Having no engine.txt is a normal setup, so it must print nothing at all.
      EXPECT_EQ(log.text, "");
    } else {
      EXPECT_THAT(log.text, HasSubstr("sound: " + (dir / "engine.txt").string() + ": " + c.why));
      EXPECT_THAT(log.text, HasSubstr(": the built-in engine plays instead\n"));
    }
  }
}

// A sound set from names and lengths, each sound 8000 Hz.
SoundSet sounds_named(std::initializer_list<std::pair<const char*, std::size_t>> list) {
  SoundSet set;
  for (const auto& [name, length] : list) {
    // The index is the size before the push below, so these two statements must keep their order.
    set.names[name] = static_cast<std::uint32_t>(set.sounds.size());
    set.sounds.push_back({std::vector<float>(length, 0.1f), 8000});
  }
  return set;
}

// The engine description is the built-in one throughout, and the sounds present are what changes.
// Loops that cannot be played are left out first, then the number remaining decides between
// recording and synthesis.
TEST(EngineChoice, TwoLoopsOrMoreAreRecordedFewerAreSynthesised) {
  struct Case {
    const char* what;
    SoundSet set;
    std::size_t loops;
    bool overrun;
    const char* line;
  };
  std::vector<Case> cases;
  cases.push_back({"the built-in engine's four loops and overrun",
                   sounds_named({{"engine_idle", 10}, {"engine_low", 10}, {"engine_mid", 10}, {"engine_high", 10},
                                 {"engine_off", 10}}),
                   4, true, "sound: the engine is 4 recorded loops, at 840, 1380, 2235, 4740 rpm"});
  cases.push_back({"only engine_idle.wav", sounds_named({{"engine_idle", 10}, {"engine_off", 10}}), 1, true,
                   "sound: the engine is synthesised: its loops are not there"});
  // One sample gives nothing to interpolate towards, so lengths 0 and 1 count as missing. The same
  // rule removes the overrun.
  cases.push_back({"a loop of fewer than two samples is no loop",
                   sounds_named({{"engine_idle", 10}, {"engine_low", 1}, {"engine_mid", 0}, {"engine_off", 1}}), 1,
                   false, "sound: the engine is synthesised: its loops are not there"});
  cases.push_back({"no sounds at all", SoundSet{}, 0, false, "sound: the engine is synthesised: its loops are not there"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Mixer> mixer;
    const Logged log([&] { mixer.emplace(build_mixer(c.set.sounds, c.set.names, built_in_engine())); });
    EXPECT_EQ(mixer->engine_loops().size(), c.loops);
    // A single usable loop is still listed by the mixer, yet the engine is synthesised, because a
    // crossfade needs two.
    EXPECT_EQ(mixer->synthesised(), c.loops < 2);
    EXPECT_EQ(mixer->overrun().has_value(), c.overrun);
    EXPECT_THAT(log.text, HasSubstr(c.line));
    // Starting at 1 keeps i - 1 valid and makes the check pass over lists of zero or one loop.
    for (std::size_t i = 1; i < mixer->engine_loops().size(); ++i) {
      EXPECT_LT(mixer->engine_loops()[i - 1].rpm, mixer->engine_loops()[i].rpm);
    }
  }
  const auto set = sounds_named({{"engine_idle", 10}, {"engine_off", 10}});
  const Mixer mixer = build_mixer(set.sounds, set.names, built_in_engine());
  // The mixer holds the overrun as a sound number, so the name from the description must have been
  // resolved through the same name map.
  EXPECT_EQ(mixer.overrun()->sound, set.names.at("engine_off"));
  EXPECT_EQ(mixer.overrun()->rpm, 2250.0f);
}

TEST(EngineChoice, ManyLoopsAreLoggedAsTheirCountAndRange) {
  // Past the few a real engine has, the line gives the count and range.
  struct Case {
    std::size_t loops;
    std::string line;
  };
  // The first two cases sit on either side of the limit, where eight rpms are written out and nine
  // become a range. The last rpm is 1000 + loops - 1, so 50000 loops end at 50999.
  const Case cases[] = {
      {LISTED_ENGINE_LOOPS, "sound: the engine is 8 recorded loops, at 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007 rpm\n"},
      {LISTED_ENGINE_LOOPS + 1, "sound: the engine is 9 recorded loops, at 1000 to 1008 rpm\n"},
      {50'000, "sound: the engine is 50000 recorded loops, at 1000 to 50999 rpm\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loops);
    SoundSet set;
    EngineDesc desc;
    for (std::size_t i = 0; i < c.loops; ++i) {
      const std::string name = "loop" + std::to_string(i);
      set.names[name] = static_cast<std::uint32_t>(set.sounds.size());
      // Two samples is the shortest sound accepted as a loop, which keeps the 50000-loop case
      // small.
      set.sounds.push_back({std::vector<float>(2, 0.1f), 8000});
      desc.loops.push_back({name, 1000.0f + static_cast<float>(i)});
    }
    std::optional<Mixer> mixer;
    const Logged log([&] { mixer.emplace(build_mixer(set.sounds, set.names, desc)); });
    EXPECT_EQ(mixer->engine_loops().size(), c.loops);
    EXPECT_THAT(log.text, HasSubstr(c.line));
    // Holds for the largest case too, where a full list of rpms would run to hundreds of thousands
    // of characters.
    EXPECT_LT(log.text.size(), 1000u);
  }
}

}  // namespace
}  // namespace tarnwick::viewer::sound
