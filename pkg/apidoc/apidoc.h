// The API document (OpenAPI 2.0) built from the routes as they are registered: each
// route is added to the router and described in the document in one call, with its
// tag, summary, query parameters, body and answer taken from the record declarations.
// Nothing about a route or a record is written twice.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/router.h"
#include "pkg/record/record.h"

namespace apidoc {

// The JSON form of a body or of the data of a success answer.
struct Shape {
  enum class Kind { kNone, kRecord, kList, kPage, kString, kBool, kInteger, kObject };
  Kind kind = Kind::kNone;
  const record::Schema* schema = nullptr;  // kRecord, kList, kPage

  static Shape None() { return {}; }
  static Shape Record(const record::Schema& s) { return {Kind::kRecord, &s}; }
  static Shape List(const record::Schema& s) { return {Kind::kList, &s}; }   // data: [records]
  static Shape Page(const record::Schema& s) { return {Kind::kPage, &s}; }   // data: [records], total
  static Shape String() { return {Kind::kString}; }
  static Shape Bool() { return {Kind::kBool}; }
  static Shape Integer() { return {Kind::kInteger}; }
  static Shape Object() { return {Kind::kObject}; }  // any JSON object
};

// What the document says of one operation.
struct Op {
  std::string summary;
  const record::Schema* query = nullptr;  // query parameters: the fields with query keys
  Shape body;                             // the JSON body (kNone: no body)
  Shape answer;                           // the data of the success envelope (kNone: {"success":true})
  bool open = false;                      // reachable without a token
  std::string produces;                   // a non-JSON answer ("image/png")
  bool integer_id = false;                // path parameters are unsigned integers
  std::string form_file;                  // a multipart/form-data body with this file field
};

// The document: operations in registration order, grouped by path.
class Document {
 public:
  struct Entry {
    std::string method;  // "GET"
    std::string path;    // router form: /api/v1/areas/:id
    std::string tag;
    Op op;
  };

  // Adds an operation; the same method and path again replaces it.
  void Add(std::string method, std::string path, std::string tag, Op op);
  // The OpenAPI 2.0 text: info, paths, definitions (records, forms, envelope) and the
  // bearer-token security scheme.
  std::string JSON() const;
  std::vector<Entry> Entries() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The process-wide document the server serves.
Document& Default();

// A route group with its document tag. Routes added through it are registered on the
// router and described in the document.
class Group {
 public:
  Group(http::RouterGroup& parent, std::string_view relative, std::string tag, Document* doc = &Default());

  void GET(std::string_view path, http::Handler h, Op op) { Handle("GET", path, std::move(h), std::move(op)); }
  void POST(std::string_view path, http::Handler h, Op op) { Handle("POST", path, std::move(h), std::move(op)); }
  void PUT(std::string_view path, http::Handler h, Op op) { Handle("PUT", path, std::move(h), std::move(op)); }
  void PATCH(std::string_view path, http::Handler h, Op op) { Handle("PATCH", path, std::move(h), std::move(op)); }
  void DELETE(std::string_view path, http::Handler h, Op op) { Handle("DELETE", path, std::move(h), std::move(op)); }
  void Handle(std::string_view method, std::string_view path, http::Handler h, Op op);

  // A route the document leaves out.
  http::RouterGroup& router() { return group_; }
  // A documented operation that has no route.
  void DocumentOnly(std::string_view method, std::string_view path, Op op);

 private:
  std::string Full(std::string_view path) const;
  http::RouterGroup group_;
  std::string tag_;
  Document* doc_;
};

}  // namespace apidoc
