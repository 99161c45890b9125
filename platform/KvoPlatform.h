#pragma once

// The seams to the operating system live in this folder, one header per service
// (registry hive, dynamic libraries, host facts, ...). Each has a real implementation and
// an in-memory substitute; code receives the service as an argument or through one
// process-wide default, never by calling the operating system directly.
