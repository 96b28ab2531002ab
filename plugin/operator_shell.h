// Turns an operator class into the five plain functions the host calls.
//
// An operator class Op provides:
//   static constexpr char kName[];                  its registered name
//   static constexpr bool kInferTypesRaises;        true: InferTypes raises Exception and runs
//                                                   inside the guard; false: it reports itself
//   static void InferTypes(const TypeInferenceContext&);
//   void Create(const OpCreateContext&);            checks inputs, declares outputs
//   void Prepare(const OpPrepareContext&);
//   void Dispatch(const OpDispatchContext&);        records only; must not allocate
// and is value-initialisable: every member starts zero or empty, and its destructor releases
// what the instance owns.
#pragma once

#include <memory>

#include "plugin/errors.h"
#include "plugin/records.h"

namespace qvx::taau::details {

template <typename Op>
struct OperatorShell {
  static void InferTypes(TypeInferenceContext* context) {
    if constexpr (Op::kInferTypesRaises) {
      RunGuarded(context->report_error, [context] { Op::InferTypes(*context); });
    } else {
      Op::InferTypes(*context);
    }
  }

  static void* Create(OpCreateContext* context) {
    Op* instance = nullptr;
    RunGuarded(context->report_error, [context, &instance] {
      auto op = std::make_unique<Op>();  // value-initialised: every field zero or empty
      op->Create(*context);
      instance = op.release();
    });
    return instance;  // null after a reported error; the unique_ptr released everything built
  }

  static void Prepare(OpPrepareContext* context) {
    RunGuarded(context->report_error, [context] { InstanceOf(context->instance).Prepare(*context); });
  }

  static void Dispatch(OpDispatchContext* context) {
    RunGuarded(context->report_error, [context] { InstanceOf(context->instance).Dispatch(*context); });
  }

  static void Destroy(void* instance) { delete static_cast<Op*>(instance); }

 private:
  // A failed create hands the host null, which it may pass on.
  static Op& InstanceOf(void* instance) {
    if (instance == nullptr) throw Exception(kStatusInternal) << Op::kName << ": no instance";
    return *static_cast<Op*>(instance);
  }
};

}  // namespace qvx::taau::details
