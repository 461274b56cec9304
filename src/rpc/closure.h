// Closures of the RPC runtime: NewCallback (self-deleting closures over functions and member
// functions with up to five bound arguments) and ClosureGuard (runs a `done` when leaving a scope).
//
//   google::protobuf::Closure* done = rpc::NewCallback(&OnEchoDone, cntl, response);
//   rpc::ClosureGuard done_guard(done);  // in a handler: done->Run() on every return path
#pragma once

#include <google/protobuf/stubs/callback.h>

#include <tuple>
#include <type_traits>
#include <utility>

namespace quarn {
namespace tarn {
namespace rpc {

namespace internal {

// How a closure keeps an argument for a parameter of type T: a non-const reference parameter binds
// to the caller's object (it is an out-parameter); anything else is kept by value, so a temporary
// passed for a const reference cannot dangle.
template <typename T>
using Stored = std::conditional_t<std::is_lvalue_reference<T>::value &&
                                      !std::is_const<std::remove_reference_t<T>>::value,
                                  T, std::decay_t<T>>;

// Runs fn(args...) once and deletes itself.
template <typename Fn, typename... Args>
class FunctionClosure : public google::protobuf::Closure {
 public:
  template <typename... In>
  explicit FunctionClosure(Fn fn, In&&... args) : fn_(fn), args_(std::forward<In>(args)...) {}
  void Run() override {
    std::apply(fn_, args_);
    delete this;
  }

 private:
  Fn fn_;
  std::tuple<Args...> args_;
};

// Runs (obj->*method)(args...) once and deletes itself.
template <typename Class, typename Method, typename... Args>
class MethodClosure : public google::protobuf::Closure {
 public:
  template <typename... In>
  MethodClosure(Class* obj, Method method, In&&... args)
      : obj_(obj), method_(method), args_(std::forward<In>(args)...) {}
  void Run() override {
    std::apply([this](auto&... a) { (obj_->*method_)(a...); }, args_);
    delete this;
  }

 private:
  Class* obj_;
  Method method_;
  std::tuple<Args...> args_;
};

}  // namespace internal

// The bound arguments are kept in the closure (see internal::Stored) and passed to the function when the
// closure runs; the closure deletes itself after running, so it must run exactly once.
template <typename... Params, typename... Args>
google::protobuf::Closure* NewCallback(void (*fn)(Params...), Args&&... args) {
  static_assert(sizeof...(Args) <= 5, "at most five bound arguments");
  static_assert(sizeof...(Args) == sizeof...(Params), "bind every parameter");
  return new internal::FunctionClosure<void (*)(Params...), internal::Stored<Params>...>(
      fn, std::forward<Args>(args)...);
}

template <typename Class, typename Base, typename... Params, typename... Args>
google::protobuf::Closure* NewCallback(Class* obj, void (Base::*method)(Params...), Args&&... args) {
  static_assert(sizeof...(Args) <= 5, "at most five bound arguments");
  static_assert(sizeof...(Args) == sizeof...(Params), "bind every parameter");
  return new internal::MethodClosure<Class, void (Base::*)(Params...), internal::Stored<Params>...>(
      obj, method, std::forward<Args>(args)...);
}

template <typename Class, typename Base, typename... Params, typename... Args>
google::protobuf::Closure* NewCallback(const Class* obj, void (Base::*method)(Params...) const,
                                       Args&&... args) {
  static_assert(sizeof...(Args) <= 5, "at most five bound arguments");
  static_assert(sizeof...(Args) == sizeof...(Params), "bind every parameter");
  return new internal::MethodClosure<const Class, void (Base::*)(Params...) const,
                                     internal::Stored<Params>...>(obj, method, std::forward<Args>(args)...);
}

// Runs the held closure when destroyed, unless released. Not copyable.
class ClosureGuard {
 public:
  ClosureGuard() : done_(nullptr) {}
  explicit ClosureGuard(google::protobuf::Closure* done) : done_(done) {}
  ~ClosureGuard() {
    if (done_ != nullptr) done_->Run();
  }
  ClosureGuard(const ClosureGuard&) = delete;
  ClosureGuard& operator=(const ClosureGuard&) = delete;

  // Runs the held closure now (if any) and holds `done` instead.
  void reset(google::protobuf::Closure* done) {
    google::protobuf::Closure* old = done_;
    done_ = done;
    if (old != nullptr) old->Run();
  }
  // Gives the closure back without running it.
  google::protobuf::Closure* release() {
    google::protobuf::Closure* d = done_;
    done_ = nullptr;
    return d;
  }
  bool empty() const { return done_ == nullptr; }

 private:
  google::protobuf::Closure* done_;
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
