#pragma once

// The key tests give the development service for the digests of the headers
// its request log redacts (see redacted_header.h), through the environment
// variable the service reads it from.
inline constexpr const char* kDevserviceLogKeyVariable = "KESTRO_DEVSERVICE_LOG_KEY";
inline constexpr const char* kDevserviceLogKey = "kestro-tests-log-key";
