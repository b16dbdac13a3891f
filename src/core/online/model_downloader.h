#pragma once
// Fetches a batch of catalogue items one after the other on its own thread: resumes from
// ".part" files, checks what arrived, renames it into place and unpacks engine packages.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "online/model_catalogue.h"

namespace kavro {

enum TDownloadStage : std::uint8_t {
  dsIdle,
  dsConnecting,
  dsDownloading,
  dsVerifying,
  dsUnpacking,
  dsDone,
  dsFailed,
  dsCancelled
};

struct TDownloadProgress {
  TDownloadStage Stage = dsIdle;
  std::string FileName;
  std::int64_t Received = 0;
  std::int64_t Total = 0;  // 0 or less: unknown
  double BytesPerSec = 0;
  std::string Error;

  double Percent() const;
  int EtaSeconds() const;
  std::string Describe() const;
};

using TDownloadProgressProc = std::function<void(const TDownloadProgress&)>;

class TModelDownloader {
 public:
  // Gives the model repository and the default engine-package base, read when a batch starts.
  using TOnlineSource = std::function<TOnlineSettings()>;
  explicit TModelDownloader(TOnlineSource online);
  ~TModelDownloader();
  TModelDownloader(const TModelDownloader&) = delete;
  TModelDownloader& operator=(const TModelDownloader&) = delete;

  // False, and nothing started, while a batch runs or when the list is empty; of two callers at
  // once one starts. `host` serves items without Url.
  bool StartBatch(const std::vector<TModelVariant>& variants, const std::string& host, bool withTokenizer);
  bool Start(const TModelVariant& variant, const std::string& host, bool withTokenizer);
  // The running transfer stops at its next chunk.
  void Cancel();
  // Cancel, then waits up to `timeoutMs` for the batch to end; true once none runs.
  bool CancelAndWait(int timeoutMs);
  bool Busy() const;
  TDownloadProgress Snapshot() const;
  // Set before the first batch; the handler runs through the host's dispatcher.
  void SetOnProgress(TDownloadProgressProc handler);
  // Set before the first batch; runs on the download thread after each batch that put all
  // its files in place, once Busy() is false again.
  void SetOnInstalled(std::function<void()> handler) { FOnInstalled = std::move(handler); }

 private:
  void RunBatch(std::vector<TModelVariant> variants, std::string host, bool withTokenizer, TOnlineSettings online);
  bool FetchOne(const TModelVariant& variant, const std::string& host, const TOnlineSettings& online);
  bool UnpackEngine(const TModelVariant& variant, const std::string& archive);
  void Report(TDownloadStage stage, const std::string& fileName, std::int64_t received, std::int64_t total,
              double rate = 0, const std::string& error = "");
  bool AbortRequested() const;

  const TOnlineSource FOnline;
  std::function<void()> FOnInstalled;
  // Guards FAbort, FBusy and FLast; held only to read or write them.
  mutable std::mutex FLock;
  std::condition_variable FEnded;  // told when FBusy becomes false
  bool FAbort = false;      // guarded by FLock
  bool FBusy = false;       // guarded by FLock
  TDownloadProgress FLast;  // guarded by FLock
  struct THandlerSlot {
    std::mutex Lock;  // guards Proc
    TDownloadProgressProc Proc;
  };
  // Shared with reports already queued to the host, which find it cleared on destruction.
  std::shared_ptr<THandlerSlot> FOnProgress = std::make_shared<THandlerSlot>();
  std::mutex FThreadLock;  // guards FThread, which StartBatch and the destructor replace and join
  std::thread FThread;     // guarded by FThreadLock
};

}  // namespace kavro
