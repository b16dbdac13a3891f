// SPDX-License-Identifier: MIT (see examples/LICENSE); the rest of KAVRO is GPL-3.0-or-later.
// Asks a KAVRO service for one line and writes the WAV it sends back. A service with API
// keys wants one: it is taken from KAVRO_KEY.
//   export KAVRO_KEY=kavro_...
//   kavro-client-example http://127.0.0.1:17150 "Cleared for takeoff" out.wav
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "kavro_client.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <service-url> <text> <out.wav> [language] [gender]\n", argv[0]);
    return 2;
  }
  kavro_client::TClient client(argv[1], std::getenv("KAVRO_KEY"));
  kavro_client::TLine line;
  line.Text = argv[2];
  line.Language = argc > 4 ? argv[4] : "en";
  line.Gender = argc > 5 ? argv[5] : "female";
  const kavro_client::TSpeech speech = client.Synthesize(line);
  if (!speech.Ok()) {
    std::fprintf(stderr, "failed (HTTP %ld): %s\n", speech.Status, speech.Error.c_str());
    return 1;
  }
  std::ofstream(argv[3], std::ios::binary).write(speech.Wav.data(), static_cast<std::streamsize>(speech.Wav.size()));
  std::printf("%zu bytes, voice %s, %s ms, cache %s\n", speech.Wav.size(), speech.Header("x-kavro-voice").c_str(),
              speech.Header("x-kavro-duration-ms").c_str(), speech.Header("x-kavro-cache").c_str());
  return 0;
}
