// The route and settings references in docs/ are what the tables say, word for word.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "http/route_reference.h"
#include "http/tts_http_server.h"

namespace kavro {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares a generated reference with the file; with KAVRO_UPDATE_REFERENCE=1 writes it instead.
void ExpectFile(const std::string& name, const std::string& generated) {
  const std::string path = std::string(KAVRO_SOURCE_DIR) + "/docs/" + name;
  if (std::getenv("KAVRO_UPDATE_REFERENCE")) {
    std::ofstream(path, std::ios::binary) << generated;
    return;
  }
  // No EXPECT_EQ on the texts: the first differing line says enough.
  std::istringstream want(generated), have(ReadText(path));
  std::string wantLine, haveLine;
  for (int line = 1;; ++line) {
    const bool moreWanted = static_cast<bool>(std::getline(want, wantLine));
    const bool moreHad = static_cast<bool>(std::getline(have, haveLine));
    if (!moreWanted && !moreHad) return;
    if (wantLine != haveLine || moreWanted != moreHad) {
      ADD_FAILURE() << "docs/" << name << " differs from the program's table at line " << line << ":\n  file:  "
                    << haveLine << "\n  table: " << wantLine
                    << "\nrun KAVRO_UPDATE_REFERENCE=1 kavro_unit_tests --gtest_filter='Reference*' to write it again";
      return;
    }
  }
}

TEST(ReferenceTest, RoutesAreDocumentedAsTheTableHasThem) {
  ExpectFile("api.md", RouteReference());
  EXPECT_EQ(RouteDocs().size(), TTtsHttpServer::Routes().size());
}

TEST(ReferenceTest, SettingsAreDocumentedAsTheTableHasThem) {
  const std::string reference = SettingsReference();
  // Defaults as a fresh config.json has them, not as a typed value falls back to.
  EXPECT_NE(reference.find("| `server.rateLimitPerMinute` | integer | `0` | 0 or more |"), std::string::npos);
  EXPECT_NE(reference.find("| `server.port` | integer | `17150` | 1 to 65535 | at the next start |"), std::string::npos);
  EXPECT_NE(reference.find("| `engine.compute` | choice | `\"auto\"` | auto, cpu, cuda, vulkan |"), std::string::npos);
  ExpectFile("settings.md", reference);
}

}  // namespace
}  // namespace kavro
