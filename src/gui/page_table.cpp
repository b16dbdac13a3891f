/*
 * Ties each page id to its catalogue caption and to a function that builds the page, so code that
 * walks the table can create pages without knowing their classes.
 */
#include "page_table.h"

#include "pages/broadcast_page.h"
#include "pages/cache_page.h"
#include "pages/hub_page.h"
#include "pages/log_page.h"
#include "pages/models_page.h"
#include "pages/preview_page.h"
#include "pages/service_page.h"
#include "pages/settings_page.h"
#include "pages/voices_page.h"

namespace kavro {
namespace {

// Every instantiation has the signature of TPageRow::Make, so pages of different classes fit one
// table.
template <typename Page>
TPage* Make(TPageContext& context) {
  return new Page(context);
}

constexpr TPageRow kPages[] = {
    {piService, "服务", Make<TServicePage>}, {piPreview, "试听", Make<TPreviewPage>}, {piVoices, "音色", Make<TVoicesPage>},
    {piBroadcast, "广播", Make<TBroadcastPage>},         {piHub, "社区", Make<THubPage>},     {piCache, "缓存", Make<TCachePage>},
    {piModels, "模型", Make<TModelsPage>},            {piLog, "日志", Make<TLogPage>}, {piSettings, "设置", Make<TSettingsPage>},
};

}  // namespace

std::span<const TPageRow> PageTable() { return kPages; }

}  // namespace kavro
