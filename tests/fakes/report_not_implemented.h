// The handler of the generated not-implemented bases: fails the running test.
#pragma once

namespace qvx::taau::fakes {

void ReportNotImplemented(const char* interface_name, const char* method_name);

}  // namespace qvx::taau::fakes
