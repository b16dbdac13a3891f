/*
 * Checks how cloned voices are taken in, stored, bound to airlines and languages and handed to a
 * speech engine, and how two edits of one voice merge. Helpers make tones, noise and near-miss
 * audio formats; Spec wraps them for AddClone, and the tests then look at the returned record, the
 * files on disk and the application log. The fixture puts config and library over a temporary
 * home, so loading and saving touch that folder. With TMiniStore attached, a change goes to the
 * store's maps first and comes back to library and config through Sync. Log and UI language are
 * shared by the process, so the fixture resets them.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <filesystem>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/durable_file.h"
#include "support/temp_home.h"
#include "types/names.h"
#include "voices/voice_library.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Renders a mono sine as WAV bytes. The same arguments give the same bytes, which the id tests
// depend on, while another frequency gives a different recording of equal length.
TBytes Tone(double seconds, int rate, float freq = 220.0f) {
  TPcmBuffer pcm;
  pcm.SampleRate = rate;
  // Rounding keeps the sample count exact when the product lands just under a whole number: 29.8 s
  // at 22050 Hz must give 657090 samples, and a plain cast could give 657089.
  const auto n = static_cast<std::size_t>(std::llround(seconds * rate));
  for (std::size_t i = 0; i < n; ++i) pcm.Data.push_back(0.3f * std::sin(2.0f * 3.14159265f * freq * i / rate));
  return PcmToWav(pcm);
}

TBytes Fixture(const char* name) { return ReadFileBytes(std::string(KAVRO_FIXTURE_DIR "/") + name); }

TBytes Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }
TBytes operator+(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Noise from a fixed seed, with an MPEG frame-sync pair (0xFF 0xE0 and up) in its first bytes.
TBytes Noise(std::size_t size) {
  // The size must be at least 102, because the sync pair is written at offsets 100 and 101 without
  // a check.
  TBytes bytes(size);
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    // A linear congruential step that wraps in 32 bits; the top byte is taken because the low bits
    // of such a generator repeat after short periods.
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  bytes[100] = 0xFF;
  bytes[101] = 0xFB;
  return bytes;
}

// An MPEG-4 audio file's opening box, then AAC frames (ADTS sync 0xFFF1) over noise.
TBytes M4a() {
  // The explicit length of 32 keeps the embedded zero bytes, which would otherwise end the text at
  // its first character. It also equals the box size in the first four bytes, 0x20. The literal is
  // split after \x20 because the f of ftyp would be read as another hex digit.
  TBytes file = Bytes(std::string_view("\0\0\0\x20" "ftypM4A \0\0\0\0M4A mp42isom\0\0\0\0", 32));
  TBytes body = Noise(32 << 10);
  for (std::size_t i = 0; i + 1 < body.size(); i += 371) {
    body[i] = 0xFF;
    body[i + 1] = 0xF1;
  }
  return file + body;
}

// Builds a clone request for an English female voice. The language is given with a region on
// purpose, as the library is expected to store plain "en"; an empty display name makes the voice
// show its id.
TVoiceCloneSpec Spec(std::vector<TVoiceClipInput> clips, const std::string& display = "") {
  TVoiceCloneSpec spec;
  spec.Display = display;
  spec.Language = "en-US";
  spec.Gender = tgFemale;
  spec.Clips = std::move(clips);
  return spec;
}

// Matches the whole text of an entry from the "voices" source, so a change of wording or of a
// number's format in the library's log breaks the tests that call this.
bool LoggedText(const std::string& text) {
  for (const auto& e : TAppLog::Snapshot())
    if (e.Source == "voices" && e.Text == text) return true;
  return false;
}

// Members are built in the order home, config, library and destroyed in reverse, so the temporary
// folder exists before the other two and outlives them. The library keeps working with the same
// config that the tests change.
class VoiceLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUiLanguage(ulEn);
    TAppLog::Clear();
    // The library looks for its audio decoder next to the app's files, so the real one is linked
    // into the home. Without it an Ogg clip is refused and an MP3 clip gets a duration of 0, as
    // the helper test further down shows.
    fs::create_symlink(KAVRO_AUDIO_LIBRARY, home.Path("libkavro_audio.so"));
  }
  void TearDown() override { SetUiLanguage(ulAuto); }

  // Parses what the engine would receive as WAV. It uses EXPECT because a fatal assertion cannot
  // be used in a function that returns a value; after a failure the caller gets whatever the
  // parser left in the buffer.
  TPcmBuffer Reference(const TVoiceInfo& voice) {
    TPcmBuffer pcm;
    EXPECT_TRUE(ParseWav(library.ReferenceAudio(voice), pcm));
    return pcm;
  }

  test::TTempHome home;
  TAppConfig config;
  TVoiceLibrary library{config};
};

TEST_F(VoiceLibraryTest, SameRecordingsGiveNumberedIds) {
  const TBytes clip = Tone(6, 22050);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(library.AddClone(Spec({{clip, " Gate five "}})).Id);
  // The base id is "v-" and 12 more characters. A repeat of the same recording gets "-1", then
  // "-2", on the same base.
  ASSERT_EQ(ids[0].size(), 14u);
  EXPECT_TRUE(StartsWith(ids[0], "v-"));
  EXPECT_EQ(ids[1], ids[0] + "-1");
  EXPECT_EQ(ids[2], ids[0] + "-2");
  TVoiceInfo voice;
  ASSERT_TRUE(library.Find(ids[0], voice));
  EXPECT_EQ(voice.Display, ids[0]);
  EXPECT_EQ(voice.Language, "en");
  EXPECT_EQ(voice.Clips[0].Text, "Gate five");
  // Clip files are named after the voice id, the clip's index and its format, so the first WAV
  // clip ends in "-0.wav". Numbered ids therefore keep the files of equal recordings apart.
  EXPECT_EQ(voice.Clips[0].FileName, ids[0] + "-0.wav");
  // 6 s at 22050 Hz is 132300 samples, which comes back as 6000 ms.
  EXPECT_EQ(voice.Clips[0].DurationMs, 6000);
  EXPECT_EQ(voice.Seed, VoiceSeedFromId(ids[0]));
  EXPECT_GE(voice.Seed, 0);
  // The file holds the recording byte for byte; nothing is encoded again on the way in.
  EXPECT_EQ(ReadFileBytes(TVoiceLibrary::ClipPath(voice.Clips[0])), clip);
}

TEST_F(VoiceLibraryTest, ConcurrentClonesOfTheSameRecordingsGetDistinctIds) {
  const TBytes clip = Tone(6, 22050);
  // Both threads offer the same recording, so they compete for the same next free id. Picking the
  // id and claiming it must be one step, or both would see the same one as free. Five rounds of
  // two clones make the 10 voices expected below.
  for (int round = 0; round < 5; ++round) {
    std::string a, b;
    std::thread t1([&] { a = library.AddClone(Spec({{clip, "same"}})).Id; });
    std::thread t2([&] { b = library.AddClone(Spec({{clip, "same"}})).Id; });
    t1.join();
    t2.join();
    EXPECT_NE(a, b);
  }
  // Sets drop duplicates, so a size of 10 proves that ids and clip file names are all distinct. A
  // shared file name would let one clone overwrite the other's audio.
  std::set<std::string> ids, files;
  for (const auto& v : library.All()) {
    ids.insert(v.Id);
    files.insert(v.Clips[0].FileName);
  }
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(files.size(), 10u);
}

TEST_F(VoiceLibraryTest, BadClipsAreRefusedAndNothingIsAdded) {
  // The cases fall at different stages. Plain text and repeated bytes are not recognised as audio
  // at all; the M4A and the noise carry sync bytes, get as far as the MP3 decoder and fail there;
  // the RIFF file passes for WAV until it is parsed. A clip of 0.8 s decodes well but is reported
  // as 800 ms, too short.
  const struct {
    const char* name;
    TVoiceClipInput clip;
    TTtsErrorCode code;
    std::string message;
  } cases[] = {
      {"no audio", {{}, "text"}, ecBadAudio, "this clip has no audio data"},
      {"blank transcript", {Tone(6, 22050), "   "}, ecBadAudio,
       "a reference clip needs its transcript (the vendor contract makes reference_text mandatory)"},
      {"random bytes", {TBytes(5000, 0x42), "text"}, ecBadAudio, "this audio does not look like WAV, MP3 or Ogg"},
      {"a text file", {Bytes("Gate B12 now boarding.\n"), "text"}, ecBadAudio,
       "this audio does not look like WAV, MP3 or Ogg"},
      {"M4A", {M4a(), "text"}, ecBadAudio,
       "this audio cannot be decoded as MP3 (M4A, AAC and other formats are not accepted; convert it to WAV or MP3 "
       "and try again)"},
      {"noise with a frame-sync pair", {Noise(64 << 10), "text"}, ecBadAudio,
       "this audio cannot be decoded as MP3 (M4A, AAC and other formats are not accepted; convert it to WAV or MP3 "
       "and try again)"},
      {"RIFF that is no WAV", {Bytes(std::string_view("RIFF\x10\0\0\0AVI LIST", 16)) + Noise(4000), "text"}, ecBadAudio,
       "this audio cannot be decoded as WAV (M4A, AAC and other formats are not accepted; convert it to WAV or MP3 "
       "and try again)"},
      {"800 ms", {Tone(0.8, 22050), "text"}, ecBadAudio,
       "the reference clip is only 800 ms, too short (the vendor recommends 5-30 s)"},
      {"Opus in Ogg", {Fixture("speech.opus"), "text"}, ecBadAudio,
       "this is Opus inside .ogg. Opus and Vorbis are different codecs and only Vorbis is supported here;convert it "
       "to WAV / MP3 / Ogg Vorbis with another tool and try again."},
  };
  // The cases share one library, so the count of 0 afterwards covers them together: a refusal must
  // come before the voice is recorded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      library.AddClone(Spec({c.clip}));
      ADD_FAILURE();
    } catch (const ETtsError& e) {
      EXPECT_EQ(e.FCode, c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(library.Count(), 0);
  // A request without clips is refused as well, and so is a clip for an id the library does not
  // hold.
  EXPECT_THROW(library.AddClone(Spec({})), ETtsError);
  EXPECT_THROW(library.AddClip("v-none", {Tone(6, 22050), "x"}), ETtsError);
}

TEST_F(VoiceLibraryTest, ShortAndLongClipsAreAcceptedWithWarnings) {
  EXPECT_EQ(ReferenceNotices(library.AddClone(Spec({{Tone(3, 22050), "short"}}))),
            std::vector<std::string>{"the reference audio is only 3.0 s; 5-30 s is recommended, the cloned voice may be "
                                     "unstable"});
  // The advice looks at the joined length, not at single clips: 3 s + 0.3 s of silence + 3 s is
  // 6.3 s, inside the recommended 5 to 30 s, so there is no notice.
  EXPECT_TRUE(ReferenceNotices(library.AddClone(Spec({{Tone(3, 22050, 300), "a"}, {Tone(3, 22050, 400), "b"}}))).empty());
  // The pause between clips counts too: 20 + 0.3 + 10 gives the 30.3 s in the notice, although the
  // recordings alone would just fit.
  EXPECT_EQ(ReferenceNotices(library.AddClone(Spec({{Tone(20, 22050, 500), "a"}, {Tone(10, 22050, 600), "b"}})))[0],
            "the reference audio lasts 30.3 s, over 30 s: the engine uses only its first 30 s");
  EXPECT_TRUE(LoggedText("reference audio is only 3.0 s; the official guidance is 5-30 s, cloning may be unstable"));
  const TVoiceInfo long45 = library.AddClone(Spec({{Tone(45, 16000), "long"}}, "Long one"));
  EXPECT_EQ(ReferenceNotices(long45),
            std::vector<std::string>{"the reference audio lasts 45.0 s, over 30 s: the engine uses only its first 30 s"});
  EXPECT_TRUE(LoggedText(
      "reference audio is 45 s, over the 30 s the vendor recommends; it will be trimmed to 30 s before the engine sees it"));
  // The record keeps the full 45 s, and the cut is made when the reference is built: 30 s at 16000
  // Hz is 480000 samples, with the clip's own rate kept.
  const TPcmBuffer trimmed = Reference(long45);
  EXPECT_EQ(trimmed.SampleRate, 16000);
  EXPECT_EQ(trimmed.Data.size(), 16000u * 30);
}

TEST_F(VoiceLibraryTest, RealCompressedClips) {
  const TVoiceInfo mp3 = library.AddClone(Spec({{Fixture("speech.mp3"), "boarding"}}));
  EXPECT_EQ(mp3.Clips[0].FileName, mp3.Id + "-0.mp3");
  EXPECT_GT(mp3.Clips[0].DurationMs, 2000);
  EXPECT_EQ(library.ReferenceAudio(mp3), Fixture("speech.mp3"));  // MP3 goes to the engine as it is
  const TVoiceInfo ogg = library.AddClone(Spec({{Fixture("speech.ogg"), "boarding"}}));
  EXPECT_EQ(ogg.Clips[0].FileName, ogg.Id + "-0.ogg");
  const TPcmBuffer fromOgg = Reference(ogg);  // the engine takes no Ogg: it gets WAV
  // The decoded WAV and the duration stored at cloning may differ by 1 ms, which leaves room for
  // rounding.
  EXPECT_NEAR(fromOgg.DurationMs(), ogg.Clips[0].DurationMs, 1);
  // A clip added later takes the next index, here "-1", and keeps its own format, so one voice may
  // mix MP3 and WAV files. The transcripts are joined with a space in clip order.
  const TVoiceInfo both = library.AddClip(mp3.Id, {Fixture("speech.wav"), "again"});
  EXPECT_EQ(both.Clips.size(), 2u);
  EXPECT_EQ(both.Clips[1].FileName, mp3.Id + "-1.wav");
  EXPECT_EQ(TVoiceLibrary::ReferenceText(both), "boarding again");
  // Parsing succeeds here although the first clip is an MP3, so a voice of several clips goes out
  // as one WAV. It is longer than the first clip plus the 300 ms pause, which shows that the
  // second clip's audio is in it.
  EXPECT_GT(Reference(both).DurationMs(), mp3.Clips[0].DurationMs + 300);
}

TEST_F(VoiceLibraryTest, ClipsMergeUpToThirtySeconds) {
  // The two clips have different sample rates, so the second must be resampled to 44100 Hz before
  // joining; otherwise its part would have the wrong length and pitch.
  const TVoiceInfo two = library.AddClone(Spec({{Tone(20, 44100), "a"}, {Tone(20, 24000, 330), "b"}}));
  const TPcmBuffer merged = Reference(two);
  EXPECT_EQ(merged.SampleRate, 44100);
  EXPECT_EQ(merged.Data.size(), 44100u * 30);  // 20 s + 0.3 s + 9.7 s
  // The pause is 0.3 s of exact zeros: 13230 samples at 44100 Hz, starting right after the 20 s of
  // the first clip. ASSERT stops at the first wrong sample instead of reporting thousands.
  for (std::size_t i = 44100 * 20; i < 44100 * 20 + 13230; ++i) ASSERT_EQ(merged.Data[i], 0.0f) << i;
  EXPECT_TRUE(LoggedText("merged the " + two.Display + " reference clips into one - 2 clip(s), 30.0 s"));

  TAppLog::Clear();
  const TVoiceInfo three =
      library.AddClone(Spec({{Tone(29.8, 22050), "a"}, {Tone(10, 22050, 300), "b"}, {Tone(10, 22050, 400), "c"}}));
  const TPcmBuffer capped = Reference(three);
  // 29.8 s and the 0.3 s pause already make 30.1 s, so neither the second nor the third clip adds
  // a sample. The total is 657090 + 6615 = 663705 samples; the pause itself is not trimmed back to
  // 30 s.
  EXPECT_EQ(capped.Data.size(), static_cast<std::size_t>(std::llround(22050 * 29.8)) + 6615u);
  EXPECT_TRUE(LoggedText("merged reference audio already reached 30 s (the vendor caps it at 30 s); skipping the "
                         "remaining clips"));
}

// A voice's reference is read and put together once, then kept for the lines after it, until
// its clips change.
TEST_F(VoiceLibraryTest, TheReferenceIsKeptBetweenLinesUntilTheClipsChange) {
  const TVoiceInfo two = library.AddClone(Spec({{Tone(6, 22050), "a"}, {Tone(6, 22050, 330), "b"}}));
  // Clears what cloning logged, so the count below covers the four reads alone. Each merge leaves
  // one log entry, which makes the entries a measure of how often the work was done.
  TAppLog::Clear();
  const TBytes first = library.ReferenceAudio(two);
  for (int line = 0; line < 3; ++line) EXPECT_EQ(library.ReferenceAudio(two), first);
  int merges = 0;
  for (const auto& e : TAppLog::Snapshot()) merges += e.Text.starts_with("merged the ");
  EXPECT_EQ(merges, 1);

  // Adding a clip must drop the kept reference, or the engine would go on hearing the old one.
  // Three clips of 6 s with two pauses last 18.6 s; the old two would give 12.3 s, well under the
  // limit checked below.
  const TVoiceInfo three = library.AddClip(two.Id, {Tone(6, 22050, 400), "c"});
  const TBytes after = library.ReferenceAudio(three);
  EXPECT_NE(after, first);
  TPcmBuffer pcm;
  ASSERT_TRUE(ParseWav(after, pcm));
  EXPECT_GT(pcm.DurationMs(), 18000);  // the new clip is in it
  // Kept in memory: the files are not read for the next line.
  for (const TVoiceClip& clip : three.Clips) fs::remove(TVoiceLibrary::ClipPath(clip));
  EXPECT_EQ(library.ReferenceAudio(three), after);
}

TEST_F(VoiceLibraryTest, RoutingThroughBindings) {
  const TVoiceInfo voice = library.AddClone(Spec({{Tone(6, 22050), "x"}}));
  TTtsRequest request = TTtsRequest::Make("hi", "en-US", tgFemale, 1.0f);
  // A voice named in the request itself must exist: an unknown one raises an error and does not
  // fall through to the bindings. Bindings are consulted once the id is empty.
  request.VoiceId = "v-nothing";
  try {
    library.Resolve(request);
    ADD_FAILURE();
  } catch (const ETtsError& e) {
    EXPECT_EQ(e.FCode, ecBadVoice);
    EXPECT_STREQ(e.what(), "no such voice: v-nothing");
  }
  request.VoiceId = "";
  request.Airline = "CCA";
  config.SetAirlineVoice("CCA", "en", tgFemale, voice.Id);
  bool found = false;
  EXPECT_EQ(library.Resolve(request, found).Id, voice.Id);
  EXPECT_TRUE(found);
  // A binding for one gender does not serve a request for the other. Resolve then returns an empty
  // voice with found set to false and does not throw, unlike for an unknown explicit id.
  request.Gender = tgMale;
  EXPECT_TRUE(library.Resolve(request, found).IsEmpty());
  EXPECT_FALSE(found);
  EXPECT_EQ(library.AvailableGenders("CCA", "en"), (TTtsGenderSet{tgAuto, tgFemale}));  // a line naming no gender takes hers too
  // A binding for tgAuto serves male, female and unspecified requests, so the set of available
  // genders grows to three.
  config.SetAirlineVoice("CCA", "en", tgAuto, voice.Id);
  EXPECT_EQ(library.Resolve(request).Id, voice.Id);
  EXPECT_EQ(library.AvailableGenders("CCA", "en"), (TTtsGenderSet{tgAuto, tgFemale, tgMale}));

  // An airline bound for one gender of a language speaks that language's lines that name none.
  config.SetAirlineVoice("CES", "zh", tgMale, voice.Id);
  TTtsRequest anyGender = TTtsRequest::Make("你好", "zh", tgAuto, 1.0f);
  anyGender.Airline = "CES";
  EXPECT_EQ(library.Resolve(anyGender).Id, voice.Id);
  anyGender.Gender = tgFemale;
  EXPECT_TRUE(library.Resolve(anyGender).IsEmpty());

  // Language defaults: the automatic-language binding serves a request for any language.
  TTtsRequest plain = TTtsRequest::Make("hi", "fr", tgMale, 1.0f);
  EXPECT_TRUE(library.Resolve(plain).IsEmpty());
  config.SetDefaultVoice("", tgAuto, voice.Id);
  EXPECT_EQ(library.Resolve(plain).Id, voice.Id);
  EXPECT_EQ(library.AvailableGenders("", "xx"), (TTtsGenderSet{tgAuto, tgFemale, tgMale}));

  // A more specific binding wins even when its voice is gone: the result is empty with a log
  // entry, although the automatic-language default set above still points at a living voice.
  config.SetDefaultVoice("de", tgMale, "v-deleted");
  plain.Language = "de";
  EXPECT_TRUE(library.Resolve(plain).IsEmpty());
  EXPECT_TRUE(LoggedText("the voice a binding points at is gone: v-deleted"));
  EXPECT_EQ(library.AvailableGenders("", ""), (TTtsGenderSet{tgAuto, tgFemale, tgMale}));
}

TEST_F(VoiceLibraryTest, RemoveTakesBindingsAndClipsAlong) {
  const TVoiceInfo voice = library.AddClone(Spec({{Tone(6, 22050), "x"}}, "Gate agent"));
  config.SetAirlineVoice("CCA", "zh", tgMale, voice.Id);
  config.SetDefaultVoice("zh", tgMale, voice.Id);
  // Ids are matched without regard to case. The second call returns false because the voice is
  // already gone.
  EXPECT_TRUE(library.Remove(UpperAscii(voice.Id)));
  EXPECT_FALSE(library.Remove(voice.Id));
  EXPECT_FALSE(fs::exists(TVoiceLibrary::ClipPath(voice.Clips[0])));
  EXPECT_TRUE(config.AirlinesSnapshot().empty());
  EXPECT_TRUE(config.DefaultsSnapshot().empty());
  EXPECT_TRUE(LoggedText("deleted voice Gate agent"));
  // A second config and a second library read the same home from disk, which shows that the
  // removal was saved and did not just change the objects in memory.
  TAppConfig reread;
  reread.Load();
  EXPECT_TRUE(reread.AirlinesSnapshot().empty());
  TVoiceLibrary again(config);
  again.Load();
  EXPECT_EQ(again.Count(), 0);
}

// A library shared by a fleet, in miniature: it picks ids, keeps records, clips and bindings,
// and hands the whole of them back to the node as its sync does; `Down` refuses every change.
class TMiniStore : public TLibraryStore {
 public:
  TMiniStore(TAppConfig& config, TVoiceLibrary& voices) : FConfig(config), FVoices(voices) {}
  TLibraryState State() const override { return {true, "mini", !Down, Version, 0, ""}; }
  // Takes the first candidate id that is not in use, has the library build the record for it, and
  // stores the audio under the file names in that record. The candidates must contain a free id,
  // and clipAudio must run parallel to the record's clips. The audio has to be in the map before
  // Sync, which looks up the bytes of each clip by name.
  std::string AddVoice(const std::vector<std::string>& ids, const std::function<TVoiceInfo(const std::string&)>& make,
                       const std::vector<TBytes>& clipAudio) override {
    Refuse();
    const auto free = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) { return !Voices.count(id); });
    const TVoiceInfo voice = make(*free);
    for (std::size_t i = 0; i < clipAudio.size(); ++i) Clips[voice.Clips[i].FileName] = clipAudio[i];
    Voices[voice.Id] = voice;
    Sync();
    return voice.Id;
  }
  bool AddClip(const std::string& voiceId, TVoiceClip clip, const std::function<std::string(int)>& name,
               const TBytes& audio) override {
    Refuse();
    TVoiceInfo& voice = Voices.at(voiceId);
    // The new clip's index is the number of clips already there: with one clip, name(1) gives the
    // "-1" file. The name is made here because the store, not the node, knows the current count.
    clip.FileName = name(static_cast<int>(voice.Clips.size()));
    voice.Clips.push_back(clip);
    Clips[clip.FileName] = audio;
    Sync();
    return true;
  }
  bool UpdateVoice(const TVoiceInfo& before, const TVoiceInfo& voice) override {
    Refuse();
    // The edit is merged into the stored record by comparing it with what the editor was shown, so
    // changes made by someone else in the meantime survive.
    Voices.at(voice.Id) = MergeEdit(Voices.at(voice.Id), before, voice);
    Sync();
    return true;
  }
  bool RemoveVoice(const std::string& id) override {
    Refuse();
    Voices.erase(id);
    // Bindings go in the same step as the voice, so Sync hands over no binding to a deleted one.
    // Sync just writes clip files; removing the deleted voice's file from disk is up to the
    // library under test.
    std::erase_if(Bindings, [&](const auto& b) { return b.second == id; });
    Sync();
    return true;
  }
  void SetBinding(const std::string& key, const std::string& voiceId) override {
    Refuse();
    Bindings[key] = voiceId;
    Sync();
  }
  int RebindVoice(const std::string&, const std::string&) override { return 0; }
  // Binds a key that is free, or takes it over if it still points at the voice given as gone, and
  // returns whoever holds it afterwards. If the key holds "v-1", offering "v-2" with an empty gone
  // returns "v-1"; with gone "v-1" it returns "v-2".
  std::string BindIfFree(const std::string& key, const std::string& voiceId, const std::string& gone) override {
    Refuse();
    auto [it, added] = Bindings.emplace(key, voiceId);
    if (!added && !gone.empty() && it->second == gone) {
      it->second = voiceId;
      added = true;
    }
    if (added) Sync();
    return it->second;
  }

  bool Down = false;
  std::int64_t Version = 0;
  std::map<std::string, TVoiceInfo> Voices;
  std::map<std::string, TBytes> Clips;
  std::map<std::string, std::string> Bindings;

 private:
  // Called first in the changing methods, before a map or the version is touched, so a refused
  // change leaves the store exactly as it was.
  void Refuse() const {
    if (Down) ETtsError::Raise_(ecLibraryUnavailable, "the database is stopped");
  }
  // Pushes the complete state to the node after a change. Clip files are written first, then the
  // voices that name them are adopted, then the bindings that name the voices, so no step refers
  // to something the node does not have yet.
  void Sync() {
    ++Version;
    std::vector<TVoiceInfo> all;
    for (const auto& [id, voice] : Voices) {
      for (const auto& clip : voice.Clips)
        TDurableFile::WriteNow(TVoiceLibrary::ClipPath(clip), BytesView(Clips.at(clip.FileName)));
      all.push_back(voice);
    }
    TBindingList airlines, defaults;
    for (const auto& b : Bindings) (BindingKindOf(b.first) ? airlines : defaults).push_back(b);
    FVoices.Adopt(std::move(all), true);
    FConfig.AdoptBindings(airlines, defaults);
  }
  // An airline key has three parts and so two colons, such as "CCA:en:female". A key with another
  // number of colons is treated as a language default.
  static bool BindingKindOf(const std::string& key) { return std::count(key.begin(), key.end(), ':') == 2; }

  TAppConfig& FConfig;
  TVoiceLibrary& FVoices;
};

TEST_F(VoiceLibraryTest, ASharedLibraryTakesEveryChangeAndARefusalLeavesTheCopyAsItWas) {
  TMiniStore store(config, library);
  // Library and config must both be attached, as voices are changed through one and bindings
  // through the other.
  library.SetStore(&store);
  config.SetLibraryStore(&store);
  const TBytes clip = Tone(6, 22050);
  const TVoiceInfo first = library.AddClone(Spec({{clip, "Gate five"}}, "Gate"));
  const TVoiceInfo second = library.AddClone(Spec({{clip, "Gate five"}}));
  EXPECT_EQ(second.Id, first.Id + "-1");  // the store picked the id
  EXPECT_EQ(second.Display, second.Id);
  EXPECT_EQ(store.Clips.at(first.Id + "-0.wav"), clip);
  EXPECT_EQ(ReadFileBytes(TVoiceLibrary::ClipPath(first.Clips[0])), clip);
  EXPECT_EQ(library.AddClip(first.Id, {Tone(5, 22050), "again"}).Clips.back().FileName, first.Id + "-1.wav");
  config.SetAirlineVoice("CCA", "en", tgFemale, first.Id);
  config.SetDefaultVoice("en", tgFemale, second.Id);
  EXPECT_EQ(store.Bindings.at("CCA:en:female"), first.Id);
  EXPECT_EQ(config.DefaultVoice("en", tgFemale), second.Id);
  // This copy predates the added clip and also claims a MadeBy. The store takes the new name, but
  // a rename makes the voice the operator's own, so MadeBy ends up empty.
  TVoiceInfo renamed = first;
  renamed.Display = "Gate B";
  renamed.MadeBy = "espeak";
  library.Update(renamed);
  EXPECT_EQ(store.Voices.at(first.Id).Display, "Gate B");
  EXPECT_TRUE(store.Voices.at(first.Id).MadeBy.empty());

  // Every change refused while the database is stopped, with its reason; the copy stays whole.
  store.Down = true;
  // True when the change throws with the unavailable code and a text that gives the store's
  // reason. A change that goes through returns false, so silent success fails the check too.
  const auto refused = [](auto change) {
    try {
      change();
    } catch (const ETtsError& e) {
      return e.FCode == ecLibraryUnavailable && std::string(e.what()).find("stopped") != std::string::npos;
    }
    return false;
  };
  EXPECT_TRUE(refused([&] { library.AddClone(Spec({{Tone(7, 22050), "new"}})); }));
  EXPECT_TRUE(refused([&] { library.AddClip(first.Id, {Tone(5, 22050), "more"}); }));
  EXPECT_TRUE(refused([&] { library.Remove(first.Id); }));
  EXPECT_TRUE(refused([&] { config.SetAirlineVoice("CCA", "en", tgFemale, second.Id); }));
  EXPECT_EQ(library.Count(), 2);
  EXPECT_EQ(config.AirlineVoice("CCA", "en", tgFemale), first.Id);
  // Three files remain: two clips of the first voice and one of the second. The refused clone and
  // the refused clip left no audio behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(TAppConfig::VoicesDir()), fs::directory_iterator()), 3);
  TVoiceLibrary reread(config);
  reread.Load();
  EXPECT_EQ(reread.Count(), 2);

  // Back up: a deletion takes the voice's clips and bindings along everywhere.
  store.Down = false;
  EXPECT_TRUE(library.Remove(UpperAscii(first.Id)));
  EXPECT_FALSE(fs::exists(TVoiceLibrary::ClipPath(first.Clips[0])));
  EXPECT_TRUE(config.AirlinesSnapshot().empty());
  // The store is a local object, while library and config belong to the fixture and live longer,
  // so they must let go of its address before the test returns.
  library.SetStore(nullptr);
  config.SetLibraryStore(nullptr);
}

TEST_F(VoiceLibraryTest, LoadAndSaveKeepRecords) {
  // The first record uses the flat form with a single refAudio and refText, which loads as one
  // clip. The record without an id and the bare number are skipped, a clip with an empty file name
  // is dropped, and a duration that is text becomes 0.
  home.WriteText("data/voices.json", R"({"voices": [
    {"id": "v-old", "refAudio": "v-old-0.wav", "refText": "legacy line", "language": "ZH-cn", "kind": "REFERENCE",
     "createdAt": "2026-08-06T20:41:05.123+08:00", "seed": 9},
    {"display": "no id"},
    7,
    {"id": "v-new", "clips": [{"file": "", "text": "skipped"}, {"file": "v-new-0.wav", "text": "kept", "durationMs": "x"}]}
  ]})");
  library.Load();
  ASSERT_EQ(library.Count(), 2);
  TVoiceInfo old;
  ASSERT_TRUE(library.Find("V-OLD", old));
  ASSERT_EQ(old.Clips.size(), 1u);
  EXPECT_EQ(old.Clips[0].FileName, "v-old-0.wav");
  EXPECT_EQ(old.Clips[0].Text, "legacy line");
  EXPECT_EQ(old.Language, "zh");
  EXPECT_EQ(old.Kind, vkProfile);
  EXPECT_EQ(old.Display, "v-old");
  TVoiceInfo fresh;
  ASSERT_TRUE(library.Find("v-new", fresh));
  ASSERT_EQ(fresh.Clips.size(), 1u);
  EXPECT_EQ(fresh.Clips[0].DurationMs, 0);

  const std::string createdAt = FormatIso8601(old.CreatedAt);
  library.Save();
  // The saved text is compared below with a fresh rendering of its own content. The parse starts
  // after the byte order mark and uses the ordered JSON type, because sorted keys would give a
  // different text for the same data.
  const std::string saved = home.ReadText("data/voices.json");
  EXPECT_EQ(saved.find("refAudio"), std::string::npos);
  EXPECT_NE(saved.find("\"clips\""), std::string::npos);
  EXPECT_NE(saved.find(createdAt), std::string::npos);
  TVoiceLibrary reloaded(config);
  reloaded.Load();
  TVoiceInfo again;
  ASSERT_TRUE(reloaded.Find("v-old", again));
  EXPECT_EQ(FormatIso8601(again.CreatedAt), createdAt);
  // Laid out as every JSON file of the program, and each save has the voices as they are now
  // (entries of unchanged voices are written again as they were, changed ones made anew).
  EXPECT_EQ(saved, JsonFileText(nlohmann::ordered_json::parse(saved.substr(kUtf8Bom.size()))));
  TVoiceInfo renamed = old;
  renamed.Display = "Renamed";
  library.Update(old, renamed);
  library.Save();
  TVoiceLibrary third(config);
  third.Load();
  ASSERT_TRUE(third.Find("v-old", again));
  EXPECT_EQ(again.Display, "Renamed");
  ASSERT_TRUE(third.Find("v-new", again));
  EXPECT_EQ(again.Clips.at(0).Text, "kept");

  // Not a JSON object: kept aside before anything is written over it.
  home.WriteText("data/voices.json", "[]");
  // Loading replaces what was held before: the two voices disappear from memory, and the unusable
  // file is moved to a name starting with "voices.json.bad-" with its content unchanged.
  library.Load();
  EXPECT_EQ(library.Count(), 0);
  EXPECT_FALSE(fs::exists(home.Path("data/voices.json")));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(home.Path("data")))
    if (entry.path().filename().string().starts_with("voices.json.bad-")) {
      ++aside;
      EXPECT_EQ(home.ReadText("data/" + entry.path().filename().string()), "[]");
      EXPECT_TRUE(LoggedText("voices.json is not valid JSON; kept it as " + entry.path().filename().string() +
                             " and started from defaults"));
    }
  EXPECT_EQ(aside, 1);
}

TEST_F(VoiceLibraryTest, StoredNumbersOutOfRangeAreBroughtIntoIt) {
  // The duration is inserted into the JSON as it stands, so a case can pass a number of any size,
  // or a quoted string to get a text value.
  const auto clip = [](const char* duration) { return std::string(R"("clips": [{"file": "a.wav", "text": "a", "durationMs": )") + duration + "}]"; };
  home.WriteText("data/voices.json", R"({"voices": [
    {"id": "v-huge", "seed": 1e300, )" + clip("1e300") + R"(}, {"id": "v-below", "seed": -5, )" + clip("-1e300") + R"(},
    {"id": "v-big", "seed": 37000000000, )" + clip("18446744073709551615") + R"(},
    {"id": "v-fine", "seed": 1234, )" + clip("5000.7") + R"(}, {"id": "v-text", "seed": 7, )" + clip(R"("long")") + R"(}
  ]})");
  library.Load();
  // Numbers are clamped to 0 through 2147483647 and fractions are cut off: 1e300 becomes the upper
  // limit, -5 becomes 0 and 5000.7 becomes 5000. 18446744073709551615 does not fit a signed 64-bit
  // integer, so a careless conversion would turn it negative and then into 0.
  const struct {
    const char* id;
    int seed;
    int durationMs;
  } cases[] = {{"v-huge", 2147483647, 2147483647}, {"v-below", 0, 0}, {"v-big", 2147483647, 2147483647},
               {"v-fine", 1234, 5000}, {"v-text", 7, 0}};
  for (const auto& c : cases) {
    TVoiceInfo voice;
    ASSERT_TRUE(library.Find(c.id, voice)) << c.id;
    EXPECT_EQ(voice.Seed, c.seed) << c.id;
    ASSERT_EQ(voice.Clips.size(), 1u) << c.id;
    EXPECT_EQ(voice.Clips[0].DurationMs, c.durationMs) << c.id;
  }
}

// Without the decoder library an MP3 clip still clones (duration unknown) and goes to the
// engine as it is; an Ogg clip is refused. Runs as a fresh process so the binding is its own.
TEST(VoiceLibraryNoDecoder, Helper) {
  // In an ordinary run the variable is not set and the test skips itself; the next test starts it
  // in a process of its own.
  if (!std::getenv("KAVRO_NO_DECODER_HELPER")) GTEST_SKIP() << "only run from WithoutTheDecoderLibrary";
  SetUiLanguage(ulEn);
  test::TTempHome bare;
  TAppConfig cfg;
  TVoiceLibrary lib(cfg);
  const TBytes mp3 = Fixture("speech.mp3");
  const TVoiceInfo voice = lib.AddClone(Spec({{mp3, "text"}}));
  EXPECT_EQ(voice.Clips[0].DurationMs, 0);
  EXPECT_EQ(lib.ReferenceAudio(voice), mp3);
  try {
    lib.AddClone(Spec({{Fixture("speech.ogg"), "text"}}));
    ADD_FAILURE();
  } catch (const ETtsError& e) {
    // Position 0 means that the message begins with this text; what follows it is left open.
    EXPECT_EQ(std::string(e.what()).find("libkavro_audio.so is not next to the app"), 0u);
  }
}

TEST(VoiceLibraryNoDecoder, WithoutTheDecoderLibrary) {
  const pid_t child = fork();
  if (child == 0) {
    // The variable is set after the fork, so it exists in the child alone and the parent's own run
    // of the helper still skips.
    setenv("KAVRO_NO_DECODER_HELPER", "1", 1);
    // Starts the same test program again with a filter for the one helper test. A successful exec
    // does not return, so the line after it runs just when exec failed, and _exit then leaves
    // without running the parent's exit handlers in the copy.
    execl("/proc/self/exe", "kavro_unit_tests", "--gtest_filter=VoiceLibraryNoDecoder.Helper", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal has no exit status, so both conditions are needed; a failed helper
  // or a failed exec gives a status other than 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

// Two editors of one voice: each changes only what it changed from what it was shown.
TEST(MergeEditTest, EachEditorChangesOnlyItsOwnFields) {
  TVoiceInfo shown;
  shown.Id = "v-1";
  shown.Display = "Gate agent";
  shown.Language = "en";
  shown.Gender = tgFemale;
  shown.MadeBy = "placeholder";
  TVoiceInfo renamed = shown;
  renamed.Display = "Gate agent B";
  TVoiceInfo relanguaged = shown;
  relanguaged.Language = "ja";
  // Either order: both edits stand.
  for (const bool renameFirst : {true, false}) {
    // Both merges compare against the same shown record, as two editors who opened the voice at
    // the same moment would. If a merge copied the whole edited record, the second one would put
    // back the old name or the old language.
    TVoiceInfo stored = shown;
    stored = renameFirst ? MergeEdit(stored, shown, renamed) : MergeEdit(stored, shown, relanguaged);
    stored = renameFirst ? MergeEdit(stored, shown, relanguaged) : MergeEdit(stored, shown, renamed);
    EXPECT_EQ(stored.Display, "Gate agent B");
    EXPECT_EQ(stored.Language, "ja");
    EXPECT_EQ(stored.Gender, tgFemale);
    EXPECT_TRUE(stored.MadeBy.empty());  // renamed: the operator's own now
  }
  // A change of language alone is no rename, so MadeBy stays.
  TVoiceInfo untouched = MergeEdit(shown, shown, relanguaged);
  EXPECT_EQ(untouched.MadeBy, "placeholder");
}

}  // namespace
}  // namespace kavro
