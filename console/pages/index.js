// The console's pages in menu order: an id for the address, a title from the catalogue, and
// render(context), which gives the page's element; `shownFor(health)` when only some nodes show it.
import { servicePage } from "./service.js";
import { voicesPage } from "./voices.js";
import { broadcastPage } from "./broadcast.js";
import { previewPage } from "./preview.js";
import { cachePage } from "./cache.js";
import { logPage } from "./log.js";
import { modelsPage } from "./models.js";
import { settingsPage } from "./settings.js";
import { fleetPage } from "./fleet.js";

export const pages = [servicePage, voicesPage, broadcastPage, previewPage, cachePage, logPage, modelsPage, settingsPage, fleetPage];
