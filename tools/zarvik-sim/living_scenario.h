// The scenario's changing surroundings: `site` (the panel's place and
// make, the climate or a recorded weather series) and the battery's model
// fields beside `battery.capacitymAh`.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "world/living.h"

namespace zsim {

// Parses `site` and `battery` of scenario `j` into *out (left empty when
// there is no `site`); a weather file is read relative to `base_dir`
// (empty: the working folder). On failure false with *error naming the
// field (and the file and line).
bool parse_living(const nlohmann::json& j, const std::string& base_dir, std::optional<world::LivingConfig>* out,
                  std::string* error);

// The battery's fields that parse_living reads (for the scenario's check of
// `battery`).
bool is_living_battery_field(const std::string& key);

// A recorded series: header `time,temperature,humidity,irradiance`, then
// rows of an ISO 8601 UTC time, °C, % and W/m2, times rising. `name` names
// the source in errors.
bool parse_weather_csv(const std::string& text, const std::string& name, std::vector<world::WeatherSample>* out,
                       std::string* error);

}  // namespace zsim
