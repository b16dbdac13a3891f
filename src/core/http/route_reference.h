#pragma once
// The API's routes as people read them: each row of the route table with what it takes and
// the refusals of its own.
#include <string>
#include <vector>

namespace kavro {

struct TRouteDoc {
  const char* Method;      // as in the route table
  const char* Path;        // as in the route table
  const char* Parameters;  // Markdown
  const char* Errors;      // the refusals of this route besides those every route may give
};

const std::vector<TRouteDoc>& RouteDocs();
// The Markdown reference docs/api.md is: the route table's method, path and scope with the
// parameters and errors of RouteDocs(), in table order. Raises std::logic_error naming a
// route that has no doc row, or a doc row without its route.
std::string RouteReference();

}  // namespace kavro
