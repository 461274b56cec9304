// Test helpers for the schema tests: hex encoding of wire bytes, a fake RPC controller and completion,
// and a check that a bare generated service fails every method with the generic "not implemented"
// text. Test code only.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace kv {
namespace proto {
namespace testing {

// "0a 02 0A00" -> bytes; blanks are ignored.
inline std::string Unhex(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Bytes -> lower-case hex, one blank between bytes, so that failures show the wire form.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// Normalises a hand-written hex text to the form Hex() produces.
inline std::string Norm(const std::string& hex) { return Hex(Unhex(hex)); }

inline std::string Wire(const google::protobuf::Message& msg) { return Hex(msg.SerializeAsString()); }

inline std::string DeterministicWire(const google::protobuf::Message& msg) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    msg.SerializeToCodedStream(&coded);
  }
  return Hex(out);
}

class FakeController : public google::protobuf::RpcController {
 public:
  void Reset() override {
    failed_ = false;
    text_.clear();
  }
  bool Failed() const override { return failed_; }
  std::string ErrorText() const override { return text_; }
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override {
    failed_ = true;
    text_ = reason;
  }
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(google::protobuf::Closure*) override {}

 private:
  bool failed_ = false;
  std::string text_;
};

class CountingClosure : public google::protobuf::Closure {
 public:
  void Run() override { ++runs; }
  int runs = 0;
};

// Calls every method of `service` through CallMethod, as an RPC server does, and expects each to fail
// its controller with "Method <name>() not implemented.", run the completion once and leave the
// response empty.
inline void ExpectEveryMethodUnimplemented(google::protobuf::Service* service) {
  const google::protobuf::ServiceDescriptor* sd = service->GetDescriptor();
  for (int i = 0; i < sd->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = sd->method(i);
    SCOPED_TRACE(method->full_name());
    std::unique_ptr<google::protobuf::Message> request(service->GetRequestPrototype(method).New());
    std::unique_ptr<google::protobuf::Message> response(service->GetResponsePrototype(method).New());
    EXPECT_EQ(request->GetDescriptor(), method->input_type());
    EXPECT_EQ(response->GetDescriptor(), method->output_type());
    FakeController cntl;
    CountingClosure done;
    service->CallMethod(method, &cntl, request.get(), response.get(), &done);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ(cntl.ErrorText(), "Method " + method->name() + "() not implemented.");
    EXPECT_EQ(done.runs, 1);
    EXPECT_EQ(response->ByteSizeLong(), 0u);
  }
}

// Method names of a service in declaration order.
inline std::vector<std::string> MethodNames(const google::protobuf::ServiceDescriptor* sd) {
  std::vector<std::string> names;
  for (int i = 0; i < sd->method_count(); ++i) names.push_back(sd->method(i)->name());
  return names;
}

// Top-level message names of a file in declaration order.
inline std::vector<std::string> MessageNames(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) names.push_back(file->message_type(i)->name());
  return names;
}

// Every message type of a file, nested ones and map entries included.
inline int CountMessageTypes(const google::protobuf::Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessageTypes(d->nested_type(i));
  return n;
}
inline int CountMessageTypes(const google::protobuf::FileDescriptor* file) {
  int n = 0;
  for (int i = 0; i < file->message_type_count(); ++i) n += CountMessageTypes(file->message_type(i));
  return n;
}

// "NAME=number" of every value of an enum, in declaration order.
inline std::vector<std::string> EnumValues(const google::protobuf::EnumDescriptor* e) {
  std::vector<std::string> values;
  for (int i = 0; i < e->value_count(); ++i) {
    values.push_back(e->value(i)->name() + "=" + std::to_string(e->value(i)->number()));
  }
  return values;
}

// "number name type" of every field of a message in declaration order; type is the proto type name or
// the message/enum's full name.
inline std::vector<std::string> Fields(const google::protobuf::Descriptor* d) {
  std::vector<std::string> fields;
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    std::string type = f->type_name();
    if (f->message_type() != nullptr) type = f->message_type()->full_name();
    if (f->enum_type() != nullptr) type = f->enum_type()->full_name();
    std::string label = f->is_repeated() ? "repeated " : "";
    fields.push_back(std::to_string(f->number()) + " " + f->name() + " " + label + type);
  }
  return fields;
}

}  // namespace testing
}  // namespace proto
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
