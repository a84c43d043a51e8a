// The archive classes of the SDK core and their legacy names. Registering makes archives of
// these classes decodable; it is idempotent and cheap to repeat.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace beacon {

// Log records, the container, the device record and the history entries.
void registerCoreArchiveClasses();

// Names written by earlier versions (prefix "BK") mapped to the current classes ("BKBC").
const std::map<std::string, std::string>& coreLegacyArchiveClassNames();

// Libraries built on the core (the services) add the registration of their own archive classes
// here, so that the SDK registers every class it knows of before its log store is first read,
// whichever services are started: a stored log whose class is not registered cannot be sent.
void addArchiveClassRegistrar(std::function<void()> registrar);
// The core's classes, then every registrar's.
void registerKnownArchiveClasses();

}  // namespace beacon
