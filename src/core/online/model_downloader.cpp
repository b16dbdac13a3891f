/*
 * Runs a batch of downloads on one worker thread. StartBatch claims the busy flag and starts
 * RunBatch, which calls FetchOne per item and stops at the first failure. FetchOne streams into a
 * ".part" file through the sink callbacks, checks the size, renames the file to its final name and
 * hands engine packages to UnpackEngine. Report stores the latest progress for Snapshot and posts
 * a copy to the handler. FLock covers the abort flag, busy flag and last progress, while
 * FThreadLock covers just the thread object, so a join never blocks a progress query.
 */
#include "online/model_downloader.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "i18n/catalogue.h"
#include "i18n/network_texts.h"
#include "log/app_log.h"
#include "platform/http_client.h"
#include "online/zip_extract.h"
#include "platform/files.h"
#include "types/text.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSource = "models";
// Bytes between two progress reports (1 MiB), so small network chunks do not flood the host's
// queue.
constexpr std::int64_t kReportStep = 1048576;

std::string ErrnoText(int code) { return std::generic_category().message(code); }

// The partial file of one transfer, positioned at its end.
class TPartialFile {
 public:
  TPartialFile(const std::string& path, bool fresh)
      : FFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0644)) {
    // A resumed file is opened without O_TRUNC, so the offset must move to the end or the new
    // bytes would overwrite the start.
    if (FFd >= 0) ::lseek(FFd, 0, SEEK_END);
  }
  ~TPartialFile() { Close(); }
  bool Open() const { return FFd >= 0; }
  // Truncating leaves the file offset where it was; without the seek back to 0 the next write
  // would leave a hole of zeros at the front.
  bool Restart() { return ::ftruncate(FFd, 0) == 0 && ::lseek(FFd, 0, SEEK_SET) == 0; }
  // write() may accept fewer bytes than asked, so the loop advances until the chunk is gone. A
  // signal interruption is retried; any other failure returns false with errno still set for the
  // caller.
  bool Write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(FFd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // Resetting FFd makes a second call harmless: FetchOne closes early, before it measures and
  // renames the file, and the destructor calls this again.
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd;
};

}  // namespace

// An unknown total gives 0 instead of a division by zero. 512 of 2048 bytes gives 25.0; the clamp
// holds the result at 100 when more arrives than a merely nominal total.
double TDownloadProgress::Percent() const {
  if (Total <= 0) return 0;
  return std::clamp(static_cast<double>(Received) / static_cast<double>(Total) * 100.0, 0.0, 100.0);
}

// 0 stands for "no estimate" and Describe then leaves the remaining time out. With 10485760 bytes
// left at 1048576 bytes per second the result is 10.
int TDownloadProgress::EtaSeconds() const {
  if (BytesPerSec < 1 || Received >= Total) return 0;
  return static_cast<int>(std::nearbyint(static_cast<double>(Total - Received) / BytesPerSec));
}

std::string TDownloadProgress::Describe() const {
  switch (Stage) {
    case dsIdle: return Tr("空闲");
    case dsConnecting: return FileName + Tr(" —— 正在连接…");
    case dsDownloading: {
      std::string line = TrFormat("%s  %s / %s  (%.1f%%)  %s/s", FileName, FormatSize(Received), FormatSize(Total),
                                  Percent(), FormatSize(static_cast<std::int64_t>(std::nearbyint(BytesPerSec))));
      // 125 seconds is shown as 2 minutes 5 seconds.
      if (const int eta = EtaSeconds(); eta > 0) line += TrFormat("  剩余约 %d 分 %d 秒", eta / 60, eta % 60);
      return line;
    }
    case dsVerifying: return FileName + Tr(" —— 正在校验…");
    case dsUnpacking: return FileName + Tr(" —— 正在解压…");
    case dsDone: return FileName + Tr(" —— 完成");
    case dsFailed: return FileName + Tr(" —— 失败：") + Error;
    case dsCancelled:
      return FileName + (Received > 0 ? Tr(" —— 已取消（保留了已下载的部分）") : Tr(" —— 已取消"));
  }
  return "";
}

TModelDownloader::TModelDownloader(TOnlineSource online) : FOnline(std::move(online)) {}

// The order matters: the abort flag makes a running transfer give up, the join waits for the
// worker that uses this object, and then the handler is cleared. Reports still queued share the
// slot, not this object, so they find an empty Proc and do nothing.
TModelDownloader::~TModelDownloader() {
  Cancel();
  std::thread running;
  {
    std::lock_guard guard(FThreadLock);
    running = std::move(FThread);
  }
  if (running.joinable()) running.join();
  std::lock_guard guard(FOnProgress->Lock);
  FOnProgress->Proc = nullptr;
}

void TModelDownloader::SetOnProgress(TDownloadProgressProc handler) {
  std::lock_guard guard(FOnProgress->Lock);
  FOnProgress->Proc = std::move(handler);
}

bool TModelDownloader::StartBatch(const std::vector<TModelVariant>& variants, const std::string& host,
                                  bool withTokenizer) {
  if (variants.empty()) return false;
  {
    // Testing and setting FBusy under one lock is what lets a single caller win. FAbort is cleared
    // here too, so a Cancel made while idle does not stop the next batch.
    std::lock_guard guard(FLock);
    if (FBusy) return false;
    FAbort = false;
    FBusy = true;
  }
  std::thread ended;
  {
    std::lock_guard guard(FThreadLock);
    ended = std::move(FThread);
    // FOnline() is evaluated in the capture list, on the caller's thread; the worker gets its own
    // copies of the settings and the list and is unaffected by later changes.
    FThread = std::thread(
        [this, variants, host, withTokenizer, online = FOnline()] { RunBatch(variants, host, withTokenizer, online); });
  }
  // Joined outside FThreadLock because the old worker may still be inside FOnInstalled, which runs
  // after FBusy has become false.
  if (ended.joinable()) ended.join();  // the previous batch has ended (it may be taking its files into use)
  return true;
}

bool TModelDownloader::Start(const TModelVariant& variant, const std::string& host, bool withTokenizer) {
  return StartBatch({variant}, host, withTokenizer);
}

void TModelDownloader::Cancel() {
  std::lock_guard guard(FLock);
  FAbort = true;
}

bool TModelDownloader::CancelAndWait(int timeoutMs) {
  std::unique_lock guard(FLock);
  FAbort = true;
  // The predicate is tested before waiting, so the call returns true at once when nothing runs. On
  // a timeout it returns false and the abort request stays in force.
  return FEnded.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !FBusy; });
}

bool TModelDownloader::Busy() const {
  std::lock_guard guard(FLock);
  return FBusy;
}

TDownloadProgress TModelDownloader::Snapshot() const {
  std::lock_guard guard(FLock);
  return FLast;
}

bool TModelDownloader::AbortRequested() const {
  std::lock_guard guard(FLock);
  return FAbort;
}

// The tokenizer goes first, and a failure there keeps the variants from being fetched. Exceptions
// are caught because one leaving a thread function would end the process, and because FBusy must
// be cleared on that path as well.
void TModelDownloader::RunBatch(std::vector<TModelVariant> variants, std::string host, bool withTokenizer,
                                TOnlineSettings online) {
  bool ok = true;
  try {
    if (withTokenizer && !TokenizerPresent()) ok = FetchOne(TokenizerVariant(), host, online);
    for (const auto& variant : variants) {
      if (!ok) break;
      ok = FetchOne(variant, host, online);
    }
  } catch (const std::exception& e) {
    ok = false;
    TAppLog::ErrorFmt(kSource, "download batch stopped: %s", e.what());
  }
  {
    std::lock_guard guard(FLock);
    FBusy = false;
  }
  FEnded.notify_all();
  // Reached with FBusy already false, so a handler that asks Busy() sees the batch as ended. A
  // failed or cancelled batch does not call it, even if some items arrived.
  if (!ok || !FOnInstalled) return;
  try {
    FOnInstalled();
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(kSource, "the downloaded files could not be taken into use: %s", e.what());
  }
}

void TModelDownloader::Report(TDownloadStage stage, const std::string& fileName, std::int64_t received,
                              std::int64_t total, double rate, const std::string& error) {
  TDownloadProgress progress{stage, fileName, received, total, rate, error};
  if (stage == dsFailed) TAppLog::WarnFmt(kSource, "download of %s failed: %s", fileName, error);
  if (stage == dsCancelled)
    TAppLog::InfoFmt(kSource, "download of %s cancelled%s", fileName, received > 0 ? ", the part received kept" : "");
  {
    // Stored before posting, so Snapshot is current even when no handler is set or the host is
    // slow to run the queue.
    std::lock_guard guard(FLock);
    FLast = progress;
  }
  {
    std::lock_guard guard(FOnProgress->Lock);
    if (!FOnProgress->Proc) return;
  }
  // The job captures the shared slot and a copy of the progress, not `this`, since it may run
  // after the downloader is gone. Proc is copied out under the lock and called after releasing it,
  // so the handler may call SetOnProgress without a deadlock.
  TAppLog::Post([slot = FOnProgress, progress] {
    TDownloadProgressProc proc;
    {
      std::lock_guard guard(slot->Lock);
      proc = slot->Proc;
    }
    if (proc) proc(progress);
  });
}

bool TModelDownloader::FetchOne(const TModelVariant& variant, const std::string& host, const TOnlineSettings& online) {
  const std::string folder = variant.Kind == dkEnginePack ? TAppConfig::TempDir() : TAppConfig::ModelsDir();
  CreateDirectories(folder);
  const std::string target = folder + variant.FileName;
  const std::string partial = target + ".part";
  std::string address = variant.Url;
  if (address.empty())
    address = variant.Kind == dkEnginePack
                  ? EnginePackUrl(variant.FileName, "", online.EnginePackageBase)
                  : ModelUrl(host, online.ModelRepository, variant.FileName);

  if (const std::int64_t size = SafeFileSize(target); size >= 1) {
    TAppLog::InfoFmt(kSource, "%s already present, skipping", variant.FileName);
    Report(dsDone, variant.FileName, size, size);
    return true;
  }

  // A missing partial file reports -1 and becomes 0. The callbacks below capture base by
  // reference, and Begin resets it when the server sends the whole file.
  std::int64_t base = std::max<std::int64_t>(SafeFileSize(partial), 0);
  Report(dsConnecting, variant.FileName, base, variant.SizeBytes);

  THttpOptions options;
  options.ConnectMs = 20000;
  options.TotalMs = 0;  // multi-gigabyte files: only a stalled transfer is given up
  options.StallMs = 120000;
  options.FollowRedirects = true;
  // With 300 bytes on disk this asks for byte 300 onwards, counting from 0, which is the first
  // byte still missing.
  if (base > 0) options.Headers.push_back(fmt::sprintf("Range: bytes=%d-", base));

  TPartialFile file(partial, base == 0);
  if (!file.Open()) {
    Report(dsFailed, variant.FileName, 0, 0, 0, ErrnoText(errno));
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  std::int64_t lastReported = 0;
  std::int64_t length = -1;
  std::string writeError;
  THttpSink sink;
  // For a 1000-byte file with 300 already here, a 206 announces 700, so length + base is 1000. A
  // 200 means the full file is coming: the old part is dropped and base becomes 0, which again
  // gives 1000.
  sink.Begin = [&](long status, std::int64_t contentLength) {
    if (status != 200 && status != 206) return false;  // an error page never lands in the file
    if (status == 200 && base > 0) {
      TAppLog::InfoFmt(kSource, "%s: the server ignored the range, starting over", variant.FileName);
      if (!file.Restart()) {
        writeError = ErrnoText(errno);
        return false;
      }
      base = 0;
    }
    length = contentLength;
    return true;
  };
  sink.Write = [&](const char* data, std::size_t size) {
    if (file.Write(data, size)) return true;
    writeError = ErrnoText(errno);
    return false;
  };
  // Returning false here is how a cancel reaches the running transfer.
  sink.Progress = [&](std::int64_t read) {
    if (AbortRequested()) return false;
    const std::int64_t received = base + read;
    const std::int64_t total = length > 0 ? length + base : variant.SizeBytes;
    // lastReported starts at 0, so a resume from 1 MiB or more is reported on the first call. The
    // second condition lets the final bytes through although they rarely fill a whole step.
    const bool step = received - lastReported >= kReportStep;
    const bool end = total > 0 && received >= total && received != lastReported;
    if (step || end) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // The rate counts the bytes read in this run, without the resumed part, and averages them
      // since before the connection was made.
      Report(dsDownloading, variant.FileName, received, total, seconds > 0 ? read / seconds : 0);
      lastReported = received;
    }
    return true;
  };
  const THttpResponse response = HttpGetStream(address, options, sink);
  file.Close();
  if (SafeFileSize(partial) == 0) {
    std::error_code ignored;
    fs::remove(partial, ignored);  // nothing arrived: no partial file to resume from
  }

  if (!response.Transferred) {
    // The abort flag is tested first so that a user's cancel is not shown as a network failure. A
    // disk error noted by the callbacks takes precedence over the transport's text because it
    // names the cause.
    if (AbortRequested()) {
      Report(dsCancelled, variant.FileName, std::max<std::int64_t>(SafeFileSize(partial), 0), variant.SizeBytes);
    } else {
      Report(dsFailed, variant.FileName, 0, 0, 0, writeError.empty() ? FailureText(response) : writeError);
    }
    return false;
  }
  if (!writeError.empty()) {
    Report(dsFailed, variant.FileName, 0, 0, 0, writeError);
    return false;
  }
  if (response.Status != 200 && response.Status != 206) {
    Report(dsFailed, variant.FileName, 0, 0, 0,
           TrFormat("HTTP %d %s（来自 %s）", response.Status, response.Reason, address));
    return false;
  }

  // 0 when the server announced no length; the check below then falls back on the catalogue's
  // nominal size.
  const std::int64_t expected = length > 0 ? length + base : 0;
  Report(dsVerifying, variant.FileName, expected, expected);
  const std::int64_t size = SafeFileSize(partial);
  if (size <= 0) {
    Report(dsFailed, variant.FileName, 0, 0, 0, Tr("下载内容为空"));
    return false;
  }
  if (length <= 0) {
    // Without an announced length a wrong size cannot be told from a finished but wrong file, so
    // the partial is deleted rather than resumed. In the other branch the sizes must match
    // exactly.
    if (!SizePlausible(partial, variant.SizeBytes)) {
      Report(dsFailed, variant.FileName, 0, 0, 0,
             TrFormat("大小不符（%s，预计约 %s）—— 多半是网关返回的错误页，已删除", FormatSize(size),
                      FormatSize(variant.SizeBytes)));
      std::error_code ec;
      fs::remove(partial, ec);
      return false;
    }
  } else if (size != expected) {
    Report(dsFailed, variant.FileName, 0, 0, 0,
           TrFormat("收到 %s，但服务器声明 %s —— 传输不完整；已保留部分文件，下次可以续传", FormatSize(size),
                    FormatSize(expected)));
    return false;
  }

  // Both names are in the same folder, so the file appears under its final name in one step and
  // after the size checks. The "already present" test at the top depends on that.
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    Report(dsFailed, variant.FileName, 0, 0, 0, Tr("重命名失败（引擎可能还占用着这个文件）：") + ErrnoText(errno));
    return false;
  }
  TAppLog::InfoFmt(kSource, "%s ready (%s)", variant.FileName, FormatSize(size));
  if (variant.Kind != dkEnginePack) {
    Report(dsDone, variant.FileName, size, size);
    return true;
  }
  return UnpackEngine(variant, target);
}

bool TModelDownloader::UnpackEngine(const TModelVariant& variant, const std::string& archive) {
  const std::int64_t size = SafeFileSize(archive);
  Report(dsUnpacking, variant.FileName, size, size);
  std::string target = EngineBackendDir(variant.Backend);
  // EngineBackendDir ends with a slash; dropping it lets the suffixes name sibling folders, as in
  // cuda.unpacking beside cuda.
  target.pop_back();
  const std::string staging = target + ".unpacking";
  const std::string previous = target + ".previous";
  std::error_code ec;
  // A leftover from an interrupted run must go, because ExtractZipInto refuses a folder that
  // already exists.
  fs::remove_all(staging, ec);
  // Unpacked beside the engine folder and moved into place whole, so a refused archive
  // leaves the installed engine as it was.
  if (const std::string error = ExtractZipInto(archive, staging); !error.empty()) {
    Report(dsFailed, variant.FileName, 0, 0, 0, TrFormat("解压失败：%s", error));
    return false;
  }
  // Checked before the installed engine is touched. Extraction creates files with mode 0644, so
  // the program needs its execute bit set afterwards.
  const std::string program = staging + "/s2";
  if (!FileExists(program)) {
    fs::remove_all(staging, ec);
    Report(dsFailed, variant.FileName, 0, 0, 0, TrFormat("解压后 %ss2 不存在 —— 安装包内容不对", target + "/"));
    return false;
  }
  ::chmod(program.c_str(), 0755);
  fs::remove_all(previous, ec);
  // The old engine is moved aside because a folder cannot be renamed onto one that still has
  // files. For the same reason, if this move fails the next rename fails too, so testing ec once
  // after both is enough.
  if (DirectoryExists(target)) fs::rename(target, previous, ec);
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the old engine back; on a first install there is no previous folder and the ignored
    // error is expected.
    fs::rename(previous, target, ignored);
    fs::remove_all(staging, ignored);
    Report(dsFailed, variant.FileName, 0, 0, 0, TrFormat("解压失败：%s", ec.message()));
    return false;
  }
  // The old engine and the archive are deleted last, once the new folder is in place.
  fs::remove_all(previous, ec);
  fs::remove(archive, ec);
  TAppLog::InfoFmt(kSource, "%s engine extracted to %s", variant.Backend, target + "/");
  Report(dsDone, variant.FileName, size, size);
  return true;
}

}  // namespace kavro
