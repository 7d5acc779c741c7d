// Test helper: counts the values of protobuf messages the way the blob
// decoders must, but reading the field types from the schema's descriptors
// (a descriptor set written by protoc) with the full protobuf runtime, which
// the decoders do without. Usage:
//   plinwick_descriptor_walk DESCRIPTOR_SET TYPE FILE [TYPE FILE]...
// writes one count per TYPE FILE pair (FILE holding the bytes of one message
// of the schema's type TYPE, such as scip.Document), a line each.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// The decoders' bounds (plinwick.hpp, plinwick.cpp).
constexpr std::size_t MAX_DECODED_VALUES = 1000000;
constexpr int MAX_NESTING = 100;

// Adds to `count` the values of the message at the stream's position
// (`type` null for an unknown group), until the end of the stream's limit or
// an end-group tag; false once the count passes MAX_DECODED_VALUES.
bool count_values(CodedInputStream& in, const Descriptor* type, std::size_t& count, int depth) {
  while (const std::uint32_t tag = in.ReadTag()) {
    if (++count > MAX_DECODED_VALUES) return false;
    const auto wire_type = WireFormatLite::GetTagWireType(tag);
    const FieldDescriptor* field =
        type != nullptr ? type->FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)))
                        : nullptr;
    if (wire_type == WireFormatLite::WIRETYPE_END_GROUP) return true;
    if (wire_type == WireFormatLite::WIRETYPE_START_GROUP) {
      if (depth >= MAX_NESTING) return true;
      if (!count_values(in, nullptr, count, depth + 1)) return false;
      continue;
    }
    if (wire_type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(&in, tag)) return true;
      continue;
    }
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length)) return true;
    const auto limit = in.PushLimit(static_cast<int>(std::min<std::uint32_t>(length, INT_MAX)));
    if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (depth >= MAX_NESTING) return true;
      if (!count_values(in, field->message_type(), count, depth + 1)) return false;
    } else if (field != nullptr && field->is_repeated() &&
               field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
      int width = 0;
      switch (field->type()) {
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
        case FieldDescriptor::TYPE_FLOAT: width = 4; break;
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
        case FieldDescriptor::TYPE_DOUBLE: width = 8; break;
        default: break;
      }
      if (width != 0) {
        count += static_cast<std::size_t>(in.BytesUntilLimit()) / static_cast<std::size_t>(width);
        if (count > MAX_DECODED_VALUES) return false;
      } else {
        std::uint64_t value = 0;
        while (in.BytesUntilLimit() > 0 && in.ReadVarint64(&value)) {
          if (++count > MAX_DECODED_VALUES) return false;
        }
      }
    }
    in.Skip(in.BytesUntilLimit());
    in.PopLimit(limit);
  }
  return true;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::cerr << "usage: plinwick_descriptor_walk DESCRIPTOR_SET TYPE FILE [TYPE FILE]...\n";
    return 2;
  }
  try {
    google::protobuf::FileDescriptorSet set;
    if (!set.ParseFromString(read_file(argv[1]))) throw std::runtime_error("not a descriptor set");
    google::protobuf::DescriptorPool pool;
    for (const auto& file : set.file()) {
      if (pool.BuildFile(file) == nullptr) throw std::runtime_error("cannot build " + file.name());
    }
    for (int i = 2; i < argc; i += 2) {
      const Descriptor* type = pool.FindMessageTypeByName(argv[i]);
      if (type == nullptr) throw std::runtime_error(std::string("no message type ") + argv[i]);
      const std::string bytes = read_file(argv[i + 1]);
      CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
      std::size_t count = 0;
      count_values(in, type, count, 0);
      std::cout << count << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "plinwick_descriptor_walk: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
