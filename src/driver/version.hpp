/*
 * Holds the version string that the tool tag text embeds.
 */
#pragma once

inline constexpr const char* TAMBERLO_VERSION = "0.6.2";
