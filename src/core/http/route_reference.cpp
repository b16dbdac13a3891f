/*
 * Joins hand-written descriptions of the API's routes to the server's own route table and prints
 * the two as one Markdown document. The descriptions are keyed by method and path, and the scope
 * and the order of the rows come from the server's table, so a row here holds only what that table
 * cannot tell. RouteReference() walks the server's routes, takes the matching description out of a
 * map for each, and throws when either side has a row that the other lacks. The tables are not
 * changed once they are initialised, so calls share no changing state.
 */
#include "http/route_reference.h"

#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "http/tts_http_server.h"

namespace kavro {
namespace {

// The GET, HEAD and POST rows of /v1/tts all point to this one text, so the three cannot drift
// apart. It goes into a Markdown table cell exactly as written: a vertical bar or a line break
// inside it would split the row.
const char* const kLine =
    "`text` (required), `language` (`zh`, `ja`, `en`, … or `auto`), `gender` (`female`, `male`, `default`), "
    "`speed` (0.5-2), `airline` (ICAO code), `voice` (id), `style`, `format` (`wav`, `mp3`, `opus`, `flac`, "
    "`pcm`), `sample_rate` (8000-192000), `loudness` (LUFS, -70 to -5, or `off`), `normalize` (`on`, `off`), "
    "`stream` (`true`), `deadline_ms` (1-600000), `seed`; GET and HEAD take them in the query, POST as JSON";
// Only the refusals particular to speaking a line belong here. Those that any route may give, such
// as 401 or 429, stand once in the text that RouteReference() puts above the table.
const char* const kLineErrors =
    "400 `empty_text`, `bad_request`, `bad_speed`, `bad_json`; 404 `bad_voice`; 413 `text_too_long`; 503 "
    "`queue_full`, `engine_not_connected`; 504 `timeout`";

// Method and path together are the key and must be spelled exactly as in TTtsHttpServer::Routes(),
// down to the trailing slash: DELETE /v1/voices and DELETE /v1/voices/ are two rows. The order of
// rows here has no effect on the printed reference, which follows Routes(). Keep the keys unique:
// of two rows with the same key only the later one is printed, and no exception tells of it.
const std::vector<TRouteDoc> kDocs = {
    {"*", "/v1/health", "none", "none: always 200, `status` `ready` or `degraded` with `warnings`; `engine_retry_in_s` while a failed engine waits to be started again"},
    {"*", "/health", "as `/v1/health`", "as `/v1/health`"},
    {"GET", "/console/", "a file of the operator's console (`/console/` is its page); `texts.json` its texts",
     "404 for a file the console does not have"},
    {"HEAD", "/console/", "as GET", "as GET"},
    {"GET", "/console", "none", "none: 302 to `/console/`"},
    {"GET", "/", "none", "none: 302 to `/console/`"},
    {"GET", "/v1/tts", kLine, kLineErrors},
    {"HEAD", "/v1/tts", kLine, kLineErrors},
    {"POST", "/v1/tts", kLine, kLineErrors},
    {"*", "/v1/audio/speech",
     "POST JSON: `input` (required), `model`, `voice` (id or display name; other names leave the choice to "
     "`language` and `gender`), `response_format` (default `mp3`), `speed` (0.25-4), `instructions` (the style), "
     "`language`, `gender`, `stream`",
     "in OpenAI's shape `{\"error\":{\"message\",\"type\",\"param\",\"code\"}}`: 400, 401, 404, 405, 413, 503"},
    {"POST", "/v1/announce",
     "JSON: `parts` (at most 32: `{\"chime\":name}`, `{\"pause_ms\":n}` or a line with the members of `/v1/tts`), "
     "`format`, `sample_rate`, `loudness`, `stream`; `display` (`zones`: 1-32 names of 1-32 letters, digits, "
     "`-_.`; `priority` `normal` or `urgent`; `expires_s` 10-86400, default 600) puts it on the display board once "
     "its audio exists (the answer's `X-KAVRO-Board-Id` names it); `speak: false` with `display` only shows it "
     "(201 with the `board` entry)",
     "400 naming the part (`\"part\": 2`), or the display block's fault; 404 for an unknown chime or voice; 503 "
     "`queue_full` after the request time-out, `storage_failed` or `library_unavailable` when the board cannot "
     "keep it"},
    {"POST", "/v1/announce/template",
     "JSON: `template` (required), its slots (`airline`, `flight`, `destination`, `gate`, …; a text or a name per "
     "language), `languages`, `gender`, `chime`, `preview` (`true`: the texts, no audio), and the members of "
     "`/v1/announce`",
     "400 a slot missing or too long, a place without a name in a language; 404 an unknown template"},
    {"GET", "/display/", "a file of the display screen's page: `/display/?zone=Z&languages=zh,en,ja` (a key as "
     "`#key=...`, kept by the screen)", "404 for a file the page does not have"},
    {"GET", "/display", "none", "none: 302 to `/display/` with the same query"},
    {"GET", "/favicon.ico", "none: the service's icon (SVG), for the console and the screens", "none"},
    {"GET", "/v1/board", "`zone` (none: every zone)",
     "400 a bad zone name; answers `seq`, `current` (newest first) and `earlier` (the last 20)"},
    {"GET", "/v1/board/events",
     "`zone`; `Last-Event-ID` (or `last_event_id`): the last event seen. Server-Sent Events: `board` (the whole "
     "board: first, or when the event named is no longer known, with the server's `now_ms`), `published`, "
     "`playing`, `expired`, `withdrawn`; a comment every 15 s",
     "400 a bad zone name or event number; 503 `busy` past `server.maxBoardClients` screens; 429 `busy` past "
     "the share of one address (`server.boardClientsPerAddress`) or key (`server.boardClientsPerKey`)"},
    {"DELETE", "/v1/board/", "`/v1/board/{id}`: takes the entry off every screen (a `withdrawn` event); its "
     "publisher or an operator",
     "403 another publisher's entry; 404 no such entry; 429 past `server.publishPerMinute`; 503 when the board "
     "cannot be kept"},
    {"POST", "/v1/board/", "`/v1/board/{id}/playing`, JSON `offset_ms` (optional, where in the audio it began): the "
     "client playing an entry published with `display.follow` `playing` says it began now; screens show the "
     "language being heard from then (a `playing` event with `started_at_ms`, server time)",
     "400 a bad `offset_ms`; 403 another publisher's entry; 404 no such entry; 409 an entry that follows its "
     "publication; 429 past `server.publishPerMinute`"},
    {"GET", "/v1/templates", "none", "none"},
    {"GET", "/v1/chimes", "none", "none"},
    {"*", "/v1/models", "GET", "405 for other methods (OpenAI's shape)"},
    {"*", "/v1/models/download",
     "POST JSON `variant` (`q2_k` … `f16`), `source` (`primary`, `mirror`) starts; GET reads the progress; DELETE "
     "cancels",
     "400 unknown variant or source; 409 `busy` while a download runs; 202 when a cancel has not ended in 10 s"},
    {"*", "/metrics", "GET", "none"},
    {"*", "/v1/prewarm",
     "POST JSON `items` (each a line as on `/v1/tts`, inheriting the top level's members); other methods one line "
     "in the query",
     "400 as `/v1/tts` for an item"},
    {"*", "/v1/selftest", "`format=text` for plain text; `text`, `language`, `gender`, `airline` to try a line",
     "503 when a check fails (the answer lists them)"},
    {"*", "/selftest", "as `/v1/selftest`", "as `/v1/selftest`"},
    {"GET", "/v1/voices", "none", "none"},
    {"DELETE", "/v1/voices", "the voice id after `/v1/voices/`", "404 `not_found`"},
    {"POST", "/v1/voices", "only `/v1/voices/clone`", "404 `not_found` (names the clone route)"},
    {"GET", "/v1/voices/reference/", "`/v1/voices/reference/{id}`: the recording the engine takes for the voice (WAV, MP3 or Ogg)", "404 `not_found` (no such voice, or one without clips)"},
    {"GET", "/v1/voices/", "none (lists every voice)", "none"},
    {"PATCH", "/v1/voices/",
     "`/v1/voices/{id}`, JSON with any of `display`, `language`, `gender`, `style`, `note`; only those change",
     "400 an empty `display` or a body that is not JSON; 404 `not_found`"},
    {"DELETE", "/v1/voices/", "`/v1/voices/{id}`; the voice's bindings go with it",
     "404 `not_found`"},
    {"POST", "/v1/voices/",
     "`/v1/voices/clone`, JSON: `display`, `language`, `gender`, `style`, `note`, and `audio` (base64 WAV, MP3 or "
     "Ogg Vorbis) with `reference_text`, or `clips` (`[{\"audio\",\"text\"}]`); the answer's `warnings` say when "
     "the clips are shorter than 5 s or only their first 30 s are used",
     "400 `bad_audio` (not base64, not decodable as WAV, MP3 or Ogg Vorbis, under 1 s, no transcript); 503 "
     "`storage_failed`"},
    {"GET", "/v1/airlines", "none", "none"},
    {"PUT", "/v1/airlines",
     "JSON `airline` (ICAO code), `language` (`auto`: every language), `gender`, `voice` (empty: unbind)",
     "400 a missing or malformed airline; 404 an unknown voice"},
    {"GET", "/v1/defaults", "none", "none"},
    {"PUT", "/v1/defaults", "JSON `language` with `female` and/or `male` (voice ids; empty: unbind)",
     "400 a missing or unknown language; 404 an unknown voice"},
    {"*", "/v1/stats", "none", "none"},
    {"POST", "/v1/engine/restart", "none", "none"},
    {"*", "/v1/log", "`lines` (1-2000, default 200)", "none"},
    {"GET", "/v1/cache", "`limit` (1-20000, default 1000), `offset` (default 0) and `q` (text, voice id or language containing it, any case): the entries newest first with `key`, `text`, `voice`, `language`, `speed`, `sample_rate`, `duration_ms`, `bytes`; with `count`, `matched` (of `q`), `offset`, `bytes`, `budget_bytes`, `hit_rate`, `enabled`", "400 a `limit` or `offset` that is not a number"},
    {"DELETE", "/v1/cache", "none", "none"},
    {"DELETE", "/v1/cache/", "`/v1/cache/{key}`, the entry's `key` from the list: that one line is made anew next time", "404 no such entry"},
    {"*", "/v1/cache", "GET and DELETE only", "404 for other methods"},
    {"GET", "/v1/settings", "none: `settings`, each with `name` (`section.key`), `type`, `value`, `default`, `min`/`max` or `choices`, `takes_effect` (`reload`, `start`, `files`, `window`); a password-bearing setting has `secret`, `set` and `location`, never its value", "none"},
    {"PUT", "/v1/settings", "JSON `{\"section.key\": value, ...}`; every value checked before any is taken, saved, then in force as after SIGHUP; answers the changed rows, each with `in_force` (false: saved, waiting for the next start or the window)", "400 naming an unknown setting or a value of the wrong type or range (nothing changes); 403 a setting marked `read_only` (who gets in, what the node runs: changed on the machine only); 503 `storage_failed`"},
    {"GET", "/v1/keys", "none: `keys` with each key's `name` and `scopes` (never the key)", "none"},
    {"POST", "/v1/keys", "JSON `name` (1-64 letters, digits, `.`, `_`, `-`) and `scopes` (`speak,admin,metrics,display,publish`); a publishing key may be limited by `zones` (a list) and `highest_priority` (`normal`); 201 with the `key`, shown only in this answer", "400 a bad or taken name or an unknown scope; 403 scopes or publishing limits beyond the caller's key; 409 a first key without `admin`; 503 `storage_failed`"},
    {"DELETE", "/v1/keys/", "`/v1/keys/{name}`; refused at once", "404 `not_found`; 409 the last key with `admin`; 503 `storage_failed` when config.json cannot be written (the key is refused all the same)"},
};

// Gives the word printed in the scope column, which the introduction of the reference explains
// word by word. A word changed here has to change there too.
const char* ScopeText(TTtsHttpServer::TScope scope) {
  switch (scope) {
    case TTtsHttpServer::rsOpen: return "open";
    case TTtsHttpServer::rsSpeak: return "speak";
    case TTtsHttpServer::rsAdmin: return "admin";
    case TTtsHttpServer::rsDisplay: return "display";
    case TTtsHttpServer::rsAnnounce: return "announce";
    case TTtsHttpServer::rsPublish: return "publish";
    // rsMetrics has no case of its own and ends here. A scope added to the enum needs a case
    // above, or its routes would be listed as metrics.
    default: return "metrics";
  }
}

}  // namespace

// The reference stays valid for the life of the program. The vector is filled during static
// initialisation, so the initialiser of a static object in another source file must not call this:
// the order between files is not fixed.
const std::vector<TRouteDoc>& RouteDocs() { return kDocs; }

// Builds the text in a single pass over Routes(), with a map as the record of the descriptions not
// yet used. A string comes back only when routes and descriptions pair up one to one. A mismatch
// on either side throws, and the text gathered so far is dropped.
std::string RouteReference() {
  // These general rules come first because the cells below give only what is particular to a
  // route. Nothing in this function compares the sentences with the server's behaviour: it checks
  // methods, paths and the presence of rows alone. When a limit, a status or a scope rule changes
  // in the server, the words here must be changed by hand.
  std::string text =
      "# HTTP API routes\n\n"
      "Generated from the program's route table; a test fails when this file and the table differ\n"
      "(`KAVRO_UPDATE_REFERENCE=1 build/test/tests/kavro_unit_tests --gtest_filter='Reference*'` writes it again).\n\n"
      "Rows are tried in order; `*` takes every method, and a path ending in `/` every path under it.\n"
      "Scope: `open` answers everyone; `speak` needs a key with that scope once keys exist; `display` a key\n"
      "with `display`, `speak`, `publish` or `admin`; `announce` a key with `speak` to speak and `publish` to put a `display`\n"
      "block on the board (without keys, an address in `server.publishFrom` or `server.adminFrom`, and\n"
      "the key's zones and highest priority); `publish` a key with `publish` or `admin`; `admin` and\n"
      "`metrics` need that scope and an address in `server.adminFrom`. A browser's request (one with\n"
      "`Origin` or `Sec-Fetch-*`) to any route but the open ones must come from this server's own pages:\n"
      "403 for a foreign `Host`, `Origin` or site, 415 for a body that is not `application/json`.\n"
      "Every route may also answer 401\n"
      "`unauthorized` (no key, or an unknown one), 403 `forbidden` (scope or address; the message says what\n"
      "to add), 405 `method_not_allowed`, 413 `too_large` (a body over 64 MB, or any body sent to a\n"
      "`GET`, `HEAD` or `DELETE` route or an open one, refused before it is read), 415 (an operator route's\n"
      "body that is not `application/json`), 429 `rate_limited` (with `Retry-After`) and 503 with\n"
      "`Retry-After` when bodies in flight are over their budget (each client may hold an equal part of it\n"
      "among those sending bodies at once, clients without a key never the part kept for keyed ones) or a\n"
      "body arrives slower than 64 KiB/s after its first 10 s (408). Errors are JSON:\n"
      "`{\"error\": code, \"message\": text}`.\n\n"
      "| method | path | scope | parameters | errors of its own |\n|---|---|---|---|---|\n";
  // Rows are taken out as their routes use them; any left over name no route.
  std::map<std::pair<std::string, std::string>, const TRouteDoc*> unused;
  // The map holds pointers into kDocs, which is const and never grows, so they stay valid. GET
  // /v1/tts and HEAD /v1/tts become two entries although both rows share the same strings.
  for (const TRouteDoc& doc : kDocs) unused[{doc.Method, doc.Path}] = &doc;
  // Walking Routes() and not kDocs gives the printed rows the order in which the server tries
  // them, which is what the introduction promises the reader.
  for (const TTtsHttpServer::TRoute& route : TTtsHttpServer::Routes()) {
    // The key is a pair of std::string, so the lookup compares the text of method and path and not
    // the addresses of two separate literals.
    const auto it = unused.find({route.Method, route.Path});
    // An entry can be absent for two reasons: nobody described the route, or Routes() holds a
    // second row with the same method and path and the first one has already used up the entry.
    // Both stop the printing.
    if (it == unused.end()) throw std::logic_error(fmt::format("route {} {} has no reference row", route.Method, route.Path));
    // The cells are pasted in without any escaping, which is why the descriptions have to be valid
    // Markdown already. GET /v1/chimes, for example, gives the cells GET, /v1/chimes, speak, none
    // and none.
    text += fmt::format("| {} | `{}` | {} | {} | {} |\n", route.Method, route.Path, ScopeText(route.Scope),
                        it->second->Parameters, it->second->Errors);
    // Erasing marks the description as used and invalidates the iterator, so this has to come
    // after the line above has read the parameters and errors through it.
    unused.erase(it);
  }
  // Whatever is left was asked for by no route, for example because the route was renamed or
  // removed. The exception names only the first entry in the map's order, by method and then path,
  // so several stray rows show up one run after another.
  if (!unused.empty())
    throw std::logic_error(
        fmt::format("reference row {} {} names no route", unused.begin()->first.first, unused.begin()->first.second));
  // Reached only when each route found its description and no description was left over.
  return text;
}

}  // namespace kavro
