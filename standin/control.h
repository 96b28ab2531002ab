// The stand-in's process-wide control state, as the layer itself uses it: counted calls and
// armed faults, recorded validation errors, the registry of live COM objects.
#pragma once

#include <string>

#include "standin/standin.h"

namespace qvx::taau::standin::details {

// Counts one call of `call`; true (with *hr set) when an armed fault fires on it.
bool FaultFires(const char* call, HRESULT* hr);

// Records a validation error and prints it to stderr.
void ReportError(const std::string& message);

// The handler of the generated not-implemented bases: a loud message and a recorded error.
void NotImplemented(const char* interface_name, const char* method_name);

void RegisterObject(const void* object, const char* type);
void UnregisterObject(const void* object);
void RenameObject(const void* object, const std::string& name);

}  // namespace qvx::taau::standin::details
