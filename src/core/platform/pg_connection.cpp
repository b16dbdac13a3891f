/*
 * Wraps one libpq connection to PostgreSQL and raises EPgError when a statement or the connection
 * fails. Connecting blocks, but after that Exec sends a statement and collects its results through
 * WaitSocket, so a server that stays quiet too long ends in Silent, which closes the connection.
 * FConn is null from then on, and a later Exec raises. Notifications come in over the same
 * connection. The free functions at the end inspect connection strings without connecting.
 */
#include "platform/pg_connection.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <libpq-fe.h>


namespace kavro {
namespace {

// Answers with which a server turns a login away for now, not for good.
constexpr std::array kPassingRefusals = {"starting up", "shutting down", "in recovery", "too many clients",
                                         "remaining connection slots"};

// libpq's message without its closing line break.
std::string Message(const char* text) {
  std::string message = text ? text : "";
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
  return message;
}

struct TResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using TResult = std::unique_ptr<PGresult, TResultFree>;

}  // namespace

// True means that trying again is pointless. "FATAL: password authentication failed" is such a
// refusal, while "FATAL: the database system is starting up" matches a passing one and gives
// false.
bool PgRefusal(const std::string& message) {
  // A host name that does not resolve is a mistake in the string far more often than a
  // passing fault of the name service.
  if (message.find("could not translate host name") != std::string::npos) return true;
  // Settings of the string no retry can mend: TLS the server does not offer, a password that
  // was never given (a password file missing or not matching), a certificate that is refused.
  for (const char* words : {"does not support SSL", "no password supplied", "certificate verify failed",
                            "root certificate file", "SSL error"})
    if (message.find(words) != std::string::npos) return true;
  if (message.find("FATAL:") == std::string::npos) return false;
  return std::none_of(kPassingRefusals.begin(), kPassingRefusals.end(),
                      [&](const char* words) { return message.find(words) != std::string::npos; });
}

TPgParam TPgParam::Bytes(const TBytes& bytes) {
  TPgParam param(std::string(bytes.begin(), bytes.end()));
  param.Binary = true;
  return param;
}

TPgConnection::TPgConnection(const std::string& conninfo, int timeoutS, int silenceMs) : FSilenceMs(silenceMs) {
  // The string's own connect_timeout and keepalive settings, if any, come later and win.
  const std::string timeout = std::to_string(timeoutS);
  // A dbname holding a connection string is unpacked in place, which is why it stands last. With
  // these defaults a dead peer is noticed after about 10 + 3 * 5 = 25 s of quiet.
  const char* keys[] = {"connect_timeout", "application_name", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "kavro", "1", "10", "5", "3", conninfo.c_str(), nullptr};
  FConn = PQconnectdbParams(keys, values, 1);
  if (!FConn) throw EPgError("out of memory", false);
  if (PQstatus(FConn) != CONNECTION_OK) {
    // The text belongs to the connection, so it is copied before PQfinish. The destructor does not
    // run for a constructor that throws, so the connection is closed here.
    const std::string message = Message(PQerrorMessage(FConn));
    PQfinish(FConn);
    FConn = nullptr;
    throw EPgError(message, PgRefusal(message));
  }
  // Statements are sent and awaited without blocking, each under the silence deadline.
  PQsetnonblocking(FConn, 1);
}

TPgConnection::~TPgConnection() {
  if (FConn) PQfinish(FConn);
}

bool TPgConnection::Broken() const { return !FConn || PQstatus(FConn) != CONNECTION_OK; }

// The status alone tells only what libpq last noticed. Reading whatever has arrived, without
// waiting, brings a close by the server to light.
bool TPgConnection::StillOpen() {
  if (Broken()) return false;
  PQconsumeInput(FConn);
  return !Broken();
}

std::vector<TPgRow> TPgConnection::Exec(const std::string& sql, const std::vector<TPgParam>& params, bool binary) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  // The collected pointers lead into params, which therefore has to outlive the send. A parameter
  // without a value goes out as SQL NULL.
  for (const TPgParam& p : params) {
    values.push_back(p.Value ? p.Value->data() : nullptr);
    lengths.push_back(p.Value ? static_cast<int>(p.Value->size()) : 0);
    formats.push_back(p.Binary ? 1 : 0);
  }
  if (Broken()) throw EPgError(FConn ? Message(PQerrorMessage(FConn)) : "the connection was closed", false);
  if (!PQsendQueryParams(FConn, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                         formats.data(), binary ? 1 : 0))
    throw EPgError(Message(PQerrorMessage(FConn)), false);
  // Sent and answered without blocking, so that a server that falls silent is noticed.
  for (int pending = PQflush(FConn); pending != 0; pending = PQflush(FConn)) {
    if (pending < 0) throw EPgError(Message(PQerrorMessage(FConn)), false);
    if (!WaitSocket(true)) Silent();
  }
  TResult result;
  // Libpq accepts no new statement until PQgetResult has returned null, so the loop goes on past
  // an error.
  for (;;) {
    while (PQisBusy(FConn)) {
      if (!WaitSocket(false)) Silent();
      if (!PQconsumeInput(FConn)) throw EPgError(Message(PQerrorMessage(FConn)), false);
    }
    PGresult* next = PQgetResult(FConn);
    if (!next) break;
    // The first error is the one to tell; a statement gives one result otherwise.
    if (!result || PQresultStatus(result.get()) == PGRES_COMMAND_OK || PQresultStatus(result.get()) == PGRES_TUPLES_OK)
      result.reset(next);
    else
      PQclear(next);
  }
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string message = Message(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(FConn));
    // The flag tells a statement the server rejected, with the connection still usable, from a
    // connection lost on the way.
    throw EPgError(message.empty() ? Message(PQerrorMessage(FConn)) : message, !Broken());
  }
  std::vector<TPgRow> rows(PQntuples(result.get()));
  const int columns = PQnfields(result.get());
  // Copied by length, because binary values may hold zero bytes, and because the result is freed
  // on return.
  for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    for (int c = 0; c < columns; ++c)
      rows[r].push_back(PQgetisnull(result.get(), r, c)
                            ? std::nullopt
                            : std::optional<std::string>(std::string(PQgetvalue(result.get(), r, c),
                                                                     PQgetlength(result.get(), r, c))));
  return rows;
}

// No row, no column and SQL NULL all come back as nullopt.
std::optional<std::string> TPgConnection::Value(const std::string& sql, const std::vector<TPgParam>& params) {
  const std::vector<TPgRow> rows = Exec(sql, params);
  if (rows.empty() || rows.front().empty()) return std::nullopt;
  return rows.front().front();
}

// The limit holds for each wait, not the whole statement, so a long answer that keeps arriving is
// not cut off. A hangup on the socket counts as ready and is left for the next libpq call to
// report.
bool TPgConnection::WaitSocket(bool write) {
  pollfd fd{PQsocket(FConn), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  if (fd.fd < 0) return false;
  int ready = 0;
  do {
    ready = poll(&fd, 1, FSilenceMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// Always throws, after closing the connection: with the statement unfinished libpq would accept no
// other. The seconds are cut to whole ones, so 1500 ms reads as 1 s.
void TPgConnection::Silent() {
  const std::string message = "the database did not answer within " + std::to_string(FSilenceMs / 1000) + " s";
  PQfinish(FConn);
  FConn = nullptr;
  throw EPgError(message, false);
}

void TPgConnection::RollBack() noexcept {
  if (Broken()) return;
  try {
    Exec("ROLLBACK");
  } catch (const std::exception&) {
    // a connection that cannot roll back is closed, which rolls back as well
  }
}

// Does not wait; it hands out the payloads in order of arrival, including those that came in while
// Exec was reading results.
std::vector<std::string> TPgConnection::PendingNotifications() {
  if (!PQconsumeInput(FConn)) throw EPgError(Message(PQerrorMessage(FConn)), false);
  std::vector<std::string> payloads;
  while (PGnotify* note = PQnotifies(FConn)) {
    payloads.emplace_back(note->extra ? note->extra : "");
    PQfreemem(note);
  }
  return payloads;
}

std::vector<std::string> TPgConnection::Notifications(int timeoutMs, int wakeFd) {
  // Looks before polling: a notification that Exec already read no longer makes the socket
  // readable, and poll would sleep on it.
  std::vector<std::string> payloads = PendingNotifications();
  if (!payloads.empty()) return payloads;
  pollfd fds[2] = {{PQsocket(FConn), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  if (fds[0].fd < 0) throw EPgError(Message(PQerrorMessage(FConn)), false);
  // A timeout, an interrupted poll and a wake through wakeFd alone all return an empty list.
  // wakeFd is only watched, not read, so emptying it is up to the caller; below 0 it is left out.
  if (poll(fds, wakeFd < 0 ? 1 : 2, timeoutMs) <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
    return payloads;
  payloads = PendingNotifications();
  if (Broken()) throw EPgError(Message(PQerrorMessage(FConn)), false);
  return payloads;
}

bool CheckPgConnInfo(const std::string& conninfo, std::string& reason) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options) {
    PQconninfoFree(options);
    return true;
  }
  reason = Message(error ? error : "out of memory");
  PQfreemem(error);
  // libpq quotes the part it could not read ("missing \"=\" after \"...\""): it may be the password.
  for (std::size_t open = reason.find('"'); open != std::string::npos; open = reason.find('"', open + 3)) {
    const std::size_t close = reason.find('"', open + 1);
    if (close == std::string::npos) {
      reason.erase(open);
      break;
    }
    const std::string quoted = reason.substr(open + 1, close - open - 1);
    if (quoted != "=") reason.replace(open + 1, close - open - 1, "...");
  }
  return false;
}

// Complains only about a password file the string itself names, since the parse fills in no
// defaults. A string that cannot be parsed passes here, as CheckPgConnInfo reports those.
bool CheckPgPassFile(const std::string& conninfo, std::string& reason) {
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
  if (!options) return true;
  std::string passfile;
  for (PQconninfoOption* o = options; o->keyword; ++o)
    if (std::string(o->keyword) == "passfile" && o->val) passfile = o->val;
  PQconninfoFree(options);
  if (passfile.empty() || ::access(passfile.c_str(), R_OK) == 0) return true;
  reason = passfile + ": " + std::strerror(errno);
  return false;
}

// Names the server for messages, without the password. "host=db user=app" gives "db:5432/app as
// app", since libpq's default database bears the user's name; a string that cannot be parsed gives
// an empty text.
std::string PgLocation(const std::string& conninfo) {
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
  if (!options) return "";
  std::string host, port, database, user;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    const std::string key = o->keyword;
    const std::string value = o->val ? o->val : "";
    if (key == "host" || (key == "hostaddr" && host.empty())) host = value;
    if (key == "port") port = value;
    if (key == "dbname") database = value;
    if (key == "user") user = value;
  }
  PQconninfoFree(options);
  if (host.empty()) host = "localhost";
  if (port.empty()) port = "5432";
  std::string location = host + ":" + port + "/" + (database.empty() ? user : database);
  if (!user.empty()) location += " as " + user;
  return location;
}

}  // namespace kavro
