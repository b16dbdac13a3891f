/*
 * Exports cloned voices and airline bindings to a .cln zip, imports them into other installations,
 * and checks what arrives, what is reported and what is refused. Each installation is a temporary
 * home with a config and a voice library on top; the home is created first because the library's
 * clip folder and the saved config lie in it. Tests either export a real pack or write a zip by
 * hand around a cln.json manifest, then compare the summary's counts and notes with the library
 * and the bindings. The same tone arguments give the same bytes, which is how recordings are
 * recognised across installations.
 */
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "audio/wav.h"
#include "clonepack/clone_pack.h"
#include "i18n/catalogue.h"
#include "support/temp_home.h"
#include "support/zip_writer.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Makes a mono-style sine as WAV bytes. The step is in radians per sample, not hertz: 0.05 at
// 16000 samples a second is about 127 Hz. Six seconds give 96000 samples, half a second gives
// 8000. Another step gives another recording.
TBytes Tone(double seconds, float freq) {
  TPcmBuffer pcm;
  pcm.SampleRate = 16000;
  for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) pcm.Data.push_back(0.3f * std::sin(i * freq));
  return PcmToWav(pcm);
}

// The transcript is derived from the display name, so two specs with the same audio but different
// names also differ in transcript. A test that needs matching transcripts must set the text
// itself.
TVoiceCloneSpec Spec(const std::string& display, const TBytes& audio, const std::string& language = "zh") {
  TVoiceCloneSpec spec;
  spec.Display = display;
  spec.Language = language;
  spec.Gender = tgMale;
  spec.Clips.push_back({audio, display + " transcript"});
  return spec;
}

// Lies outside the temporary homes, so a pack outlives the installation that wrote it. Callers put
// the process id in the name to keep parallel runs apart, and remove the file themselves.
std::string PackPath(const std::string& name) { return (fs::temp_directory_path() / name).string(); }

class ClonePackTest : public ::testing::Test {
 protected:
  // The notes and error messages are compared as English text.
  void SetUp() override { SetUiLanguage(ulEn); }
  void TearDown() override { SetUiLanguage(ulAuto); }
};

TEST_F(ClonePackTest, RoundTripIntoAnEmptyInstallation) {
  const std::string pack = PackPath("kavro-roundtrip-" + std::to_string(getpid()) + ".cln");
  const TBytes clipA = Tone(6, 0.05f), clipB = Tone(7, 0.09f);
  {
    // This installation ends with the block; only the pack file is carried into the second half.
    test::TTempHome home;
    TAppConfig config;
    TVoiceLibrary library(config);
    const TVoiceInfo a = library.AddClone(Spec("Captain", clipA));
    const TVoiceInfo b = library.AddClone(Spec("Agent", clipB, "en"));
    config.SetAirlineVoice("CCA", "zh", tgMale, a.Id);
    // An empty language with tgAuto is the airline's fallback binding, written as CCA::default in
    // the list of keys below.
    config.SetAirlineVoice("CCA", "", tgAuto, a.Id);
    config.SetAirlineVoice("MU", "en", tgFemale, b.Id);
    // Bound to a voice that does not exist, to show that export reports it instead of failing.
    config.SetAirlineVoice("CES", "en", tgMale, "v-deleted");
    const TPackSummary out =
        ExportClonePack(pack, {"CCA:zh:male", "CCA::default", "MU:en:female", "CES:en:male", "XX:yy"}, library, config);
    EXPECT_EQ(out.Voices, 2);
    // The two CCA keys, MU and CES count, the last even though its voice is gone. XX:yy has only
    // two parts and adds neither a count nor a note.
    EXPECT_EQ(out.Bindings, 4);
    EXPECT_EQ(out.Clips, 2);
    ASSERT_EQ(out.Notes.size(), 1u);
    EXPECT_EQ(out.Notes[0], "the voice v-deleted referenced by binding CES · English (en) · Male no longer exists and was left out");
    // An export counts what went in and how large the pack file came out.
    EXPECT_EQ(out.Bytes, static_cast<std::int64_t>(std::filesystem::file_size(pack)));
    // Sizes are shown in units of 1048576 bytes with two decimals, and the note follows on its own
    // line after a carriage return and line feed.
    EXPECT_EQ(out.Describe(), fmt::format("voices 2 · clips 2 · bindings 4 · pack {:.2f} MB\r\n· ", out.Bytes / 1048576.0) +
                                  out.Notes[0]);

    // The same installation takes its own pack back without a single new voice.
    const TPackSummary again = ImportClonePack(pack, library, config);
    EXPECT_EQ(again.VoicesReused, 2);
    EXPECT_EQ(again.VoicesAdded, 0);
    // rfind with position 0 matches only at the start, so the result 0 means the text begins this
    // way.
    EXPECT_EQ(again.Describe().rfind("voices 2 (0 new, 2 reused) · ", 0), 0u) << again.Describe();
    EXPECT_EQ(library.Count(), 2);
  }
  test::TTempHome other;
  TAppConfig config;
  TVoiceLibrary library(config);
  // A voice that is already here must neither be counted nor be mistaken for one of the pack's.
  library.AddClone(Spec("Unrelated", Tone(6, 0.2f)));
  const TPackSummary in = ImportClonePack(pack, library, config);
  EXPECT_EQ(in.Voices, 2);
  EXPECT_EQ(in.VoicesAdded, 2);
  // One fewer than was exported: the CES binding points to a voice the pack does not contain.
  EXPECT_EQ(in.Bindings, 3);
  TVoiceInfo captain, agent;
  ASSERT_TRUE(library.FindByDisplay("Captain", captain));
  ASSERT_TRUE(library.FindByDisplay("Agent", agent));
  // The audio must come through byte for byte; a clip that was encoded again would no longer match
  // its source.
  EXPECT_EQ(ReadFileBytes(TVoiceLibrary::ClipPath(captain.Clips[0])), clipA);
  EXPECT_EQ(ReadFileBytes(TVoiceLibrary::ClipPath(agent.Clips[0])), clipB);
  EXPECT_EQ(config.AirlineVoice("CCA", "zh", tgMale), captain.Id);
  EXPECT_EQ(config.AirlineVoice("CCA", "", tgAuto), captain.Id);
  EXPECT_EQ(config.AirlineVoice("MU", "en", tgFemale), agent.Id);
  // A second config read from disk proves that the import saved the bindings and did not only
  // change them in memory.
  TAppConfig saved;
  saved.Load();
  EXPECT_EQ(saved.AirlineVoice("MU", "en", tgFemale), agent.Id);
  fs::remove(pack);
}

// Clients address voices by id, so a voice keeps its id on every installation it is carried to.
TEST_F(ClonePackTest, VoicesKeepTheirIdsAndDifferingBindingsAreAskedFor) {
  const std::string pack = PackPath("kavro-ids-" + std::to_string(getpid()) + ".cln");
  std::string captainId;
  {
    test::TTempHome home;
    TAppConfig config;
    TVoiceLibrary library(config);
    captainId = library.AddClone(Spec("Captain", Tone(6, 0.05f))).Id;
    library.AddClip(captainId, {Tone(6, 0.08f), "second clip"});  // the fingerprint no longer gives this id
    config.SetAirlineVoice("CCA", "zh", tgMale, captainId);
    ExportClonePack(pack, {"CCA:zh:male"}, library, config);
  }
  test::TTempHome other;
  TAppConfig config;
  TVoiceLibrary library(config);
  const TVoiceInfo local = library.AddClone(Spec("Local", Tone(6, 0.3f)));
  // The same key already points to another voice here, which is what makes the import ask.
  config.SetAirlineVoice("CCA", "zh", tgMale, local.Id);

  std::vector<TBindingChange> asked;
  // The callback gets all differing bindings in one call and its answer covers them together. The
  // list is copied out because it is checked after the import returns.
  TPackSummary in = ImportClonePack(pack, library, config, {}, [&](const std::vector<TBindingChange>& changes) {
    asked = changes;
    return false;
  });
  TVoiceInfo captain;
  // Refusing the bindings does not refuse the voices: Captain is imported under its old id all the
  // same.
  ASSERT_TRUE(library.Find(captainId, captain));
  EXPECT_EQ(captain.Display, "Captain");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Key, "CCA:zh:male");
  EXPECT_EQ(asked[0].Local, "Local");
  EXPECT_EQ(asked[0].FromPack, "Captain");
  EXPECT_EQ(BindingChangesQuestion(asked),
            "This pack would change bindings on this computer (1):\n· CCA · 中文 (zh) · Male: \"Local\" → \"Captain\"\n\n"
            "Switch them to the pack's voices? \"No\" keeps this computer's bindings; the rest of the pack is imported as usual.");
  EXPECT_EQ(config.AirlineVoice("CCA", "zh", tgMale), local.Id);  // "No" kept it
  EXPECT_EQ(in.Bindings, 0);
  EXPECT_EQ(in.Notes.back(), "kept this computer's binding CCA · 中文 (zh) · Male");

  in = ImportClonePack(pack, library, config, {}, [](const std::vector<TBindingChange>&) { return true; });
  EXPECT_EQ(in.VoicesReused, 1);
  EXPECT_EQ(config.AirlineVoice("CCA", "zh", tgMale), captainId);
  EXPECT_EQ(library.Count(), 2);
  TAppConfig saved;
  saved.Load();
  EXPECT_EQ(saved.AirlineVoice("CCA", "zh", tgMale), captainId);
  fs::remove(pack);
}

// A pack's id is used only when it is plain and free here; otherwise the voice gets its own.
TEST_F(ClonePackTest, PackIdsThatAreTakenOrUnsafeAreReplaced) {
  test::TTempHome home;
  TAppConfig config;
  TVoiceLibrary library(config);
  const TVoiceInfo taken = library.AddClone(Spec("Here first", Tone(6, 0.21f)));
  const TBytes clip = Tone(6, 0.17f);
  const std::string bytes(clip.begin(), clip.end());
  // The three ids cover one that is in use here, one that would climb out of a folder, and one
  // that can be kept as it is.
  const std::string manifest = R"({"format":"kavro-clone-pack","voices":[
    {"id":")" + taken.Id + R"(","display":"Same id","clips":[{"file":"a.wav","text":"a"}]},
    {"id":"../../up","display":"Climbing","clips":[{"file":"b.wav","text":"b"}]},
    {"id":"v-fine_1","display":"Plain","clips":[{"file":"c.wav","text":"c"}]}]})";
  const std::string pack = home.Path("ids.cln");
  // The extra trailing bytes keep the three recordings distinct, so none can pass for another and
  // all three count as added. The manifest names files without the audio/ folder that the zip
  // entries carry.
  test::WriteZip(pack, {{"audio/a.wav", bytes}, {"audio/b.wav", bytes + "b"}, {"audio/c.wav", bytes + "cc"}, {"cln.json", manifest}});
  EXPECT_EQ(ImportClonePack(pack, library, config).VoicesAdded, 3);
  TVoiceInfo voice;
  ASSERT_TRUE(library.FindByDisplay("Same id", voice));
  EXPECT_NE(voice.Id, taken.Id);
  ASSERT_TRUE(library.FindByDisplay("Climbing", voice));
  EXPECT_TRUE(StartsWith(voice.Id, "v-")) << voice.Id;
  // Whatever id the pack gave, the clip has to lie directly in the clone folder.
  EXPECT_EQ(fs::path(TVoiceLibrary::ClipPath(voice.Clips[0])).parent_path(), fs::path(home.Path("clone")));
  ASSERT_TRUE(library.FindByDisplay("Plain", voice));
  EXPECT_EQ(voice.Id, "v-fine_1");
}

// One pack meets three outcomes in manifest order. Lost has no clip in the zip and gives two
// notes, Short fails on its length, and Renamed matches a voice already here. One voice's failure
// must not stop those after it.
TEST_F(ClonePackTest, ImportNotesInOrder) {
  test::TTempHome home;
  TAppConfig config;
  TVoiceLibrary library(config);
  const TBytes shortClip = Tone(0.5, 0.05f);
  const TBytes known = Tone(6, 0.07f);
  library.AddClone(Spec("Known elsewhere", known));
  // p3 has the audio and transcript of the voice added above and differs in display name, so it is
  // recognised by content. Its MU binding must then point to the existing voice.
  const std::string manifest = R"({"format":"kavro-clone-pack","version":1,"voices":[
    {"id":"p1","display":"Lost","language":"en","gender":"female","clips":[{"file":"p1-0.wav","text":"x"}]},
    {"id":"p2","display":"Short","language":"en","gender":"female","clips":[{"file":"p2-0.wav","text":"x"}]},
    {"id":"p3","display":"Renamed","language":"zh","gender":"male","clips":[{"file":"p3-0.wav","text":"Known elsewhere transcript"}]}
  ],"airlines":{"CCA:en:female":"p1","MU:zh:male":"p3","bad":"p3"}})";
  const std::string pack = home.Path("notes.cln");
  test::WriteZip(pack, {{"audio/p2-0.wav", std::string(shortClip.begin(), shortClip.end())},
                  {"audio/p3-0.wav", std::string(known.begin(), known.end())},
                  {"cln.json", manifest}});
  const TPackSummary in = ImportClonePack(pack, library, config);
  // An assertion that stops the test, since the lines below index the notes.
  ASSERT_EQ(in.Notes.size(), 4u);
  EXPECT_EQ(in.Notes[0], "\"Lost\" is missing a clip (audio/p1-0.wav); that clip was skipped");
  EXPECT_EQ(in.Notes[1], "\"Lost\" has no audio at all and cannot be imported");
  EXPECT_EQ(in.Notes[2], "failed to import \"Short\": the reference clip is only 500 ms, too short (the vendor recommends 5-30 s)");
  EXPECT_EQ(in.Notes[3], "\"Renamed\" already exists, so it was not imported again");
  EXPECT_EQ(in.VoicesReused, 1);
  EXPECT_EQ(in.Bindings, 1);  // p1 was never mapped; "bad" has too few parts
  EXPECT_EQ(library.Count(), 1);
  EXPECT_EQ(config.AirlineVoice("CCA", "en", tgFemale), "");
}

TEST_F(ClonePackTest, FilesThatAreNoPackAreRefused) {
  test::TTempHome home;
  TAppConfig config;
  TVoiceLibrary library(config);
  const struct {
    const char* name;
    std::vector<test::TZipEntry> entries;
    // Compared with the whole message, not just its beginning. The case with a trailing blank
    // shows that the format must match exactly, without trimming.
    std::string prefix;
  } cases[] = {
      {"no manifest", {{"audio/x.wav", "x"}}, "the pack has no cln.json - this is not an KAVRO clone pack."},
      {"garbage manifest", {{"cln.json", "{not json"}}, "the cln.json inside the pack is corrupt and cannot be read."},
      {"array manifest", {{"cln.json", "[]"}}, "the cln.json inside the pack is corrupt and cannot be read."},
      {"format with a blank", {{"cln.json", R"({"format":"kavro-clone-pack "})"}},
       "this is not an KAVRO clone pack (format does not match)."},
      {"no format", {{"cln.json", R"({"voices":[]})"}}, "this is not an KAVRO clone pack (format does not match)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pack = home.Path("bad.cln");
    test::WriteZip(pack, c.entries);
    try {
      ImportClonePack(pack, library, config);
      ADD_FAILURE();
    } catch (const ETtsError& e) {
      EXPECT_EQ(e.FCode, ecBadAudio);
      EXPECT_EQ(std::string(e.what()), c.prefix);
    }
  }
  home.WriteText("not-a-zip.cln", "plain text");
  try {
    ImportClonePack(home.Path("not-a-zip.cln"), library, config);
    ADD_FAILURE();
  } catch (const ETtsError& e) {
    // The text in the brackets is not fixed here, so the start and the closing hint are checked
    // separately.
    EXPECT_TRUE(StartsWith(e.what(), "cannot open this file (")) << e.what();
    EXPECT_NE(std::string(e.what()).find("A .cln is a zip package - did you pick the wrong file?"), std::string::npos);
  }
}

TEST_F(ClonePackTest, HostilePacksWriteNothingOutsideTheClipFolder) {
  test::TTempHome home;
  TAppConfig config;
  TVoiceLibrary library(config);
  const TBytes clip = Tone(6, 0.11f);
  const std::string bytes(clip.begin(), clip.end());
  const std::string manifest = R"({"format":"kavro-clone-pack","voices":[
    {"id":"a","display":"Dots","clips":[{"file":"../../escaped.wav","text":"t"}]},
    {"id":"b","display":"Absolute","clips":[{"file":"/tmp/kavro-absolute.wav","text":"t2"}]}]})";
  const std::string pack = home.Path("hostile.cln");
  // The entry names repeat the manifest's paths behind audio/, so the clips are found and
  // imported. The test is about where they are written, not whether they are refused.
  test::WriteZip(pack, {{"audio/../../escaped.wav", bytes}, {"audio//tmp/kavro-absolute.wav", bytes + "x"}, {"cln.json", manifest}});
  const TPackSummary in = ImportClonePack(pack, library, config);
  EXPECT_EQ(in.VoicesAdded, 2);
  for (const auto& v : library.All())
    EXPECT_EQ(fs::path(TVoiceLibrary::ClipPath(v.Clips[0])).parent_path(), fs::path(home.Path("clone")));
  EXPECT_FALSE(fs::exists(home.Path("escaped.wav")));
  EXPECT_FALSE(fs::exists(fs::path(home.Dir()).parent_path().parent_path() / "escaped.wav"));
  EXPECT_FALSE(fs::exists("/tmp/kavro-absolute.wav"));

  // A deflate bomb: a small file that would unpack to far more than any pack holds.
  const std::string bomb = home.Path("bomb.cln");
  // 8 MiB of zeros deflate to under 100000 bytes, so the size of the pack file says nothing about
  // what it unpacks to.
  test::WriteZip(bomb, {{"audio/zeros.wav", std::string(8u * 1024 * 1024, '\0')}, {"cln.json", manifest}});
  EXPECT_LT(fs::file_size(bomb), 100000u);
  TPackLimits limits;
  // The entry unpacks to 8 MiB against a limit of 1 MiB.
  limits.MaxEntryBytes = 1024 * 1024;
  try {
    ImportClonePack(bomb, library, config, limits);
    ADD_FAILURE();
  } catch (const ETtsError& e) {
    EXPECT_TRUE(StartsWith(e.what(), "cannot open this file (")) << e.what();
  }
  // Back to the defaults first, so the 1 MiB entry limit cannot cause the next refusal in place of
  // the 4 MiB total.
  limits = TPackLimits{};
  limits.MaxTotalBytes = 4 * 1024 * 1024;
  EXPECT_THROW(ImportClonePack(bomb, library, config, limits), ETtsError);
  // Still the two voices from the first pack: neither refused import left anything behind.
  EXPECT_EQ(library.Count(), 2);
}

// Takes the fingerprint of the same voice in two installations where its local id differs. If the
// id went into the fingerprint, equal packs would look different from one computer to the next.
TEST_F(ClonePackTest, FingerprintIgnoresLocalIds) {
  const TBytes clip = Tone(6, 0.13f);
  std::string firstPrint, firstWithKey;
  {
    test::TTempHome home;
    TAppConfig config;
    TVoiceLibrary library(config);
    const TVoiceInfo v = library.AddClone(Spec("Gate", clip));
    firstPrint = ClonePackFingerprint({v.Id}, {}, library, config);
    firstWithKey = ClonePackFingerprint({v.Id}, {"ZZZ:en:male"}, library, config);
  }
  test::TTempHome home;
  TAppConfig config;
  TVoiceLibrary library(config);
  TVoiceCloneSpec first = Spec("Something else", clip);
  first.Clips[0].Text = "Gate transcript";  // same recording, same transcript: it takes the base id
  library.AddClone(first);
  // Unlike an import, AddClone does not reuse the voice with the same recording and transcript; it
  // makes a second one under a longer id.
  const TVoiceInfo v = library.AddClone(Spec("Gate", clip));
  ASSERT_TRUE(v.Id.size() > 14);  // the same recordings got a numbered id here
  EXPECT_EQ(ClonePackFingerprint({v.Id}, {}, library, config), firstPrint);
  EXPECT_NE(firstWithKey, firstPrint);  // an unbound key still counts
  // A repeated id and an unknown one change nothing, so the fingerprint depends on the voices that
  // exist, each taken once.
  EXPECT_EQ(ClonePackFingerprint({v.Id, v.Id, "v-unknown"}, {"ZZZ:en:male"}, library, config), firstWithKey);
  EXPECT_EQ(firstPrint.size(), 64u);
}

TEST_F(ClonePackTest, VoicePackCarriesVoicesOnly) {
  test::TTempHome home;
  TAppConfig config;
  TVoiceLibrary library(config);
  const TVoiceInfo v = library.AddClone(Spec("Solo", Tone(6, 0.17f)));
  const std::string pack = home.Path("solo.cln");
  // Of the four ids the repeat and the empty one are dropped without a word, while v-gone is
  // reported in a note.
  const TPackSummary out = ExportVoicePack(pack, {v.Id, v.Id, "", "v-gone"}, library);
  EXPECT_EQ(out.Voices, 1);
  EXPECT_EQ(out.Bindings, 0);
  ASSERT_EQ(out.Notes.size(), 1u);
  EXPECT_EQ(out.Notes[0], "Voice v-gone no longer exists and was not packed");
  int error = 0;
  zip_t* zip = zip_open(pack.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(zip, nullptr);
  // One clip and the manifest. The order is checked too: audio first, cln.json last.
  EXPECT_EQ(zip_get_num_entries(zip, 0), 2);
  EXPECT_STREQ(zip_get_name(zip, 0, 0), ("audio/" + v.Clips[0].FileName).c_str());
  EXPECT_STREQ(zip_get_name(zip, 1, 0), "cln.json");
  zip_stat_t st;
  zip_stat_index(zip, 0, 0, &st);
  // The clip must be stored compressed.
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  // Closes the archive without writing anything. The names returned by zip_get_name belong to it,
  // so they are compared before this.
  zip_discard(zip);
}

}  // namespace
}  // namespace kavro
