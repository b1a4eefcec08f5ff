#include "core/server/api_response.h"

#include <nlohmann/json.hpp>

namespace zarnel {

std::string errorBody(std::string_view message) {
  return nlohmann::json{{"error", message}}.dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
}

}  // namespace zarnel
