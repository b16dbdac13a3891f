// The console's pages in menu order: an id for the address, a title from the catalogue, and
// render(context), which gives the page's element.
import { servicePage } from "./service.js";

export const pages = [servicePage];
