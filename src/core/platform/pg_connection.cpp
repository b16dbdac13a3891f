#include "platform/pg_connection.h"

#include <poll.h>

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

bool PgRefusal(const std::string& message) {
  // A host name that does not resolve is a mistake in the string far more often than a
  // passing fault of the name service.
  if (message.find("could not translate host name") != std::string::npos) return true;
  if (message.find("FATAL:") == std::string::npos) return false;
  return std::none_of(kPassingRefusals.begin(), kPassingRefusals.end(),
                      [&](const char* words) { return message.find(words) != std::string::npos; });
}

TPgParam TPgParam::Bytes(const TBytes& bytes) {
  TPgParam param(std::string(bytes.begin(), bytes.end()));
  param.Binary = true;
  return param;
}

TPgConnection::TPgConnection(const std::string& conninfo, int timeoutS) {
  // The string's own connect_timeout, if any, comes later and wins.
  const std::string timeout = std::to_string(timeoutS);
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "kavro", conninfo.c_str(), nullptr};
  FConn = PQconnectdbParams(keys, values, 1);
  if (!FConn) throw EPgError("out of memory", false);
  if (PQstatus(FConn) != CONNECTION_OK) {
    const std::string message = Message(PQerrorMessage(FConn));
    PQfinish(FConn);
    FConn = nullptr;
    throw EPgError(message, PgRefusal(message));
  }
}

TPgConnection::~TPgConnection() {
  if (FConn) PQfinish(FConn);
}

bool TPgConnection::Broken() const { return !FConn || PQstatus(FConn) != CONNECTION_OK; }

bool TPgConnection::StillOpen() {
  if (Broken()) return false;
  PQconsumeInput(FConn);
  return !Broken();
}

std::vector<TPgRow> TPgConnection::Exec(const std::string& sql, const std::vector<TPgParam>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const TPgParam& p : params) {
    values.push_back(p.Value ? p.Value->data() : nullptr);
    lengths.push_back(p.Value ? static_cast<int>(p.Value->size()) : 0);
    formats.push_back(p.Binary ? 1 : 0);
  }
  const TResult result(PQexecParams(FConn, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                                    lengths.data(), formats.data(), 0));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string message = Message(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(FConn));
    throw EPgError(message.empty() ? Message(PQerrorMessage(FConn)) : message, !Broken());
  }
  std::vector<TPgRow> rows(PQntuples(result.get()));
  const int columns = PQnfields(result.get());
  for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    for (int c = 0; c < columns; ++c)
      rows[r].push_back(PQgetisnull(result.get(), r, c)
                            ? std::nullopt
                            : std::optional<std::string>(std::string(PQgetvalue(result.get(), r, c),
                                                                     PQgetlength(result.get(), r, c))));
  return rows;
}

std::optional<std::string> TPgConnection::Value(const std::string& sql, const std::vector<TPgParam>& params) {
  const std::vector<TPgRow> rows = Exec(sql, params);
  if (rows.empty() || rows.front().empty()) return std::nullopt;
  return rows.front().front();
}

void TPgConnection::RollBack() noexcept {
  if (Broken()) return;
  PGresult* result = PQexec(FConn, "ROLLBACK");
  PQclear(result);
}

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
  std::vector<std::string> payloads = PendingNotifications();
  if (!payloads.empty()) return payloads;
  pollfd fds[2] = {{PQsocket(FConn), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  if (fds[0].fd < 0) throw EPgError(Message(PQerrorMessage(FConn)), false);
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
  return false;
}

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

TBytes PgBytes(const std::string& text) {
  std::size_t length = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &length);
  if (!bytes) return {};
  TBytes out(bytes, bytes + length);
  PQfreemem(bytes);
  return out;
}

}  // namespace kavro
