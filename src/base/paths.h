// The daemon's fixed places on the device. Components take these as
// constructor defaults so tests can point them at temporary folders.
#pragma once

namespace bindle {

inline constexpr const char kStateDir[] = "/usr/local/bin/bindle";
inline constexpr const char kKoboDatabasePath[] = "/mnt/onboard/.kobo/KoboReader.sqlite";
inline constexpr const char kSnapshotPath[] = "/tmp/bindle_kobo.db";
inline constexpr int kWebPort = 5626;

}  // namespace bindle
