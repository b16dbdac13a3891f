/*
 * Picks a translated sentence by the response's failure kind and fills in the host; a response
 * marked hfNone gives back its error text untranslated.
 */
#include "i18n/network_texts.h"

#include "i18n/catalogue.h"

namespace kavro {

std::string FailureText(const THttpResponse& response) {
  const std::string& host = response.Host;
  switch (response.Failure) {
    case hfNone: return response.Error;
    case hfNotFound:
      return TrFormat("找不到服务器 %s——这台电脑可能没有联网,或者地址写错了。请检查网络,或核对 config.json 里 online 一节的地址。", host);
    case hfRefused: return TrFormat("连不上 %s——对方没有应答。请检查网络,稍后再试。", host);
    case hfTimedOut: return TrFormat("%s 太久没有应答——网络可能很慢或不通。请稍后再试。", host);
    case hfTls: return TrFormat("和 %s 的安全连接失败(证书无法验证)。请检查系统时间和证书,或换一个来源。", host);
    case hfBroken: return TrFormat("和 %s 的连接中途断了。请稍后再试。", host);
    // Unlisted kinds still show the host and the raw error.
    default: return TrFormat("和 %s 通信失败:%s", host, response.Error);
  }
}

}  // namespace kavro
