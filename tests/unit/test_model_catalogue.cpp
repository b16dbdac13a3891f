/*
 * Pins down the text and decisions around fetching a model: sizes, progress lines, download
 * addresses, the variant suited to a machine's memory, and which files count as installed. Most
 * tests feed tables of boundary values to free functions. The last one builds up a temporary home
 * step by step, so its checks depend on what has been written before them.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "engine/model_choice.h"
#include "i18n/catalogue.h"
#include "online/model_catalogue.h"
#include "online/model_downloader.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// The expected strings are English, so the language is fixed before each test and handed back to
// automatic choice afterwards, as it outlives the fixture object.
class ModelCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUiLanguage(ulEn); }
  void TearDown() override { SetUiLanguage(ulAuto); }
};

TEST_F(ModelCatalogueTest, SizesReadAsThePagesShowThem) {
  const struct {
    std::int64_t bytes;
    // The unit is chosen from the byte count before rounding: one byte short of 1 GiB stays in MB
    // and reads 1024.0. KB values are cut, not rounded, so 1048575 gives 1023.
    const char* text;
  } cases[] = {{0, "?"}, {-5, "?"}, {1023, "0 KB"}, {1048575, "1023 KB"}, {1048576, "1.0 MB"},
               {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {4864050463LL, "4.53 GB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

TEST_F(ModelCatalogueTest, CatalogueLinesAndAddresses) {
  const auto models = ModelVariants();
  ASSERT_EQ(models.size(), 7u);
  EXPECT_EQ(models.front().Id, "q4_k_m");
  EXPECT_EQ(models.back().FileName, "s2-pro-f16.gguf");
  const TModelVariant recommended = RecommendedVariant();
  EXPECT_EQ(recommended.Display, "q6_k      4.53 GB   6-8 GB VRAM · recommended");
  EXPECT_EQ(TokenizerVariant().Display, "tokenizer.json (required)");
  EXPECT_EQ(TokenizerVariant().SizeBytes, 12582912);
  EXPECT_EQ(EnginePacks().at(0).FileName, "KAVRO_engine_cuda_1.zip");

  // Trailing slashes on the host collapse to one separator.
  EXPECT_EQ(ModelUrl("https://host.example//", "org/models", "s2-pro-q6_k.gguf"),
            "https://host.example/org/models/resolve/main/s2-pro-q6_k.gguf?download=true");
  // A mirror, once trimmed, wins over the default address; a blank one falls back to it.
  EXPECT_EQ(EnginePackUrl("pack.zip", "  https://mirror.example/dl  ", "https://default/"), "https://mirror.example/dl/pack.zip");
  EXPECT_EQ(EnginePackUrl("pack.zip", " ", "https://default/rel/"), "https://default/rel/pack.zip");
}

// The variant a machine is told to fetch: the best published one its GPU holds, else what its
// system memory runs well on the CPU.
TEST_F(ModelCatalogueTest, TheMachinesVariantIsAPublishedOneThatFits) {
  constexpr std::int64_t GiB = 1073741824;
  const struct {
    std::int64_t gpu, system;
    // The steps are inclusive: 12 GiB of GPU memory gets f16, one byte less q8_0. A GPU, however
    // small, decides alone: 1 GiB gives q6_k even beside 64 GiB of system memory, which without a
    // GPU would give q8_0.
    const char* variant;
  } cases[] = {{24 * GiB, 8 * GiB, "f16"},  {12 * GiB, 64 * GiB, "f16"}, {12 * GiB - 1, 64 * GiB, "q8_0"},
               {8 * GiB, 4 * GiB, "q8_0"},  {6 * GiB, 64 * GiB, "q6_k"}, {GiB, 64 * GiB, "q6_k"},
               {0, 64 * GiB, "q8_0"},       {0, 16 * GiB, "q8_0"},       {0, 15 * GiB, "q6_k"},
               {0, 2 * GiB, "q6_k"},        {0, 0, "q6_k"}};
  for (const auto& c : cases) {
    const std::string variant = ModelForMemory(c.gpu, c.system);
    EXPECT_EQ(variant, c.variant) << c.gpu << " " << c.system;
    EXPECT_TRUE(VariantPublished(variant)) << variant;
  }
  EXPECT_EQ(PublishedVariantIds(), "q6_k, q8_0, f16");
  // Listed by ModelVariants but not published, so being in the catalogue isn't enough.
  EXPECT_FALSE(VariantPublished("q4_k_m"));
  EXPECT_TRUE(VariantPublished(" Q6_K "));
  EXPECT_TRUE(VariantPublished(ModelForThisMachine()));
}

TEST_F(ModelCatalogueTest, ProgressLines) {
  TDownloadProgress p{dsDownloading, "s2-pro-q6_k.gguf", 1073741824, 2147483648LL, 10485760.0, ""};
  EXPECT_DOUBLE_EQ(p.Percent(), 50.0);
  EXPECT_EQ(p.EtaSeconds(), 102);  // 1 GiB at 10 MiB/s: 102.4 s
  EXPECT_EQ(p.Describe(), "s2-pro-q6_k.gguf  1.00 GB / 2.00 GB  (50.0%)  10.0 MB/s  ~1 m 42 s left");
  p.BytesPerSec = 0.5;
  // Too slow a rate gives an estimate of 0, and the line then drops its time-left part.
  EXPECT_EQ(p.EtaSeconds(), 0);
  EXPECT_EQ(p.Describe(), "s2-pro-q6_k.gguf  1.00 GB / 2.00 GB  (50.0%)  ?/s");  // 0.5 rounds to 0
  // More bytes received than the total are capped at 100 percent.
  p.Received = 3000000000LL;
  EXPECT_DOUBLE_EQ(p.Percent(), 100.0);
  // A total of 0 means unknown: it prints as a question mark and the percentage stays 0 rather
  // than dividing by zero.
  p.Total = 0;
  EXPECT_DOUBLE_EQ(p.Percent(), 0.0);
  p.BytesPerSec = 1.5;
  EXPECT_EQ(p.Describe(), "s2-pro-q6_k.gguf  2.79 GB / ?  (0.0%)  0 KB/s");

  const struct {
    TDownloadStage stage;
    const char* text;
  } cases[] = {{dsIdle, "Idle"},
               {dsConnecting, "a.gguf — connecting…"},
               {dsVerifying, "a.gguf — verifying…"},
               {dsUnpacking, "a.gguf — extracting…"},
               {dsDone, "a.gguf — done"},
               {dsFailed, "a.gguf — failed: boom"},
               {dsCancelled, "a.gguf — cancelled"}};
  // The error text is set in every row but shows only for dsFailed. Received is 0, so the
  // cancelled row has no note about a kept part.
  for (const auto& c : cases) EXPECT_EQ((TDownloadProgress{c.stage, "a.gguf", 0, 0, 0, "boom"}.Describe()), c.text);
  // A cancel says a part was kept only when one was.
  EXPECT_EQ((TDownloadProgress{dsCancelled, "a.gguf", 1024, 0, 0, ""}.Describe()), "a.gguf — cancelled (partial kept)");
}

TEST_F(ModelCatalogueTest, InstalledFilesAndPlausibleSizes) {
  test::TTempHome home;
  EXPECT_TRUE(InstalledModels().empty());  // no folder at all
  EXPECT_FALSE(TokenizerPresent());
  home.WriteText("models/b.GGUF", "x");
  home.WriteText("models/A.gguf", "x");
  home.WriteText("models/empty.gguf", "");
  home.WriteText("models/notes.txt", "x");
  home.WriteText("models/tokenizer.json", "{}");
  fs::create_directories(home.Path("models/dir.gguf"));
  // The extension matches in any case; the empty file, the text file and the directory named like
  // a model are left out.
  EXPECT_EQ(InstalledModels(), (std::vector<std::string>{"A.gguf", "b.GGUF"}));
  EXPECT_TRUE(TokenizerPresent());
  EXPECT_FALSE(EnginePackInstalled("cuda"));
  home.WriteText("engine/cuda/s2", "#!");
  EXPECT_TRUE(EnginePackInstalled(" CUDA "));
  // A blank name must not count as installed, even though the engine folder now exists.
  EXPECT_FALSE(EnginePackInstalled(" "));

  const std::string page = home.Path("page");
  home.WriteText("page", std::string(2048, 'x'));
  // 2048 bytes in place of 4.53 GB, as when a web page is saved instead of the model.
  EXPECT_FALSE(SizePlausible(page, 4864050463LL));
  // With no expected size, an existing file passes, while a missing one still fails below.
  EXPECT_TRUE(SizePlausible(page, 0));
  EXPECT_TRUE(SizePlausible(page, 1048576));  // within 1 MiB
  EXPECT_FALSE(SizePlausible(home.Path("missing"), 0));
  EXPECT_EQ(SafeFileSize(home.Path("missing")), -1);
  // a sparse file the size of an almost complete q6_k download: within 5 %
  const std::string big = home.Path("big");
  { std::ofstream(big).flush(); }
  // Extends the empty file to its full length without writing the data. It is about 4 MB short of
  // the first size, under 0.1 %, but nearly 20 % short of the second.
  fs::resize_file(big, 4860000000LL);
  EXPECT_TRUE(SizePlausible(big, 4864050463LL));
  EXPECT_FALSE(SizePlausible(big, 6045166469LL));
}

}  // namespace
}  // namespace kavro
