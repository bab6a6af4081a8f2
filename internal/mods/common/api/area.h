/*
 * Binds the generic resource routes to the area service and its form and query types, adding no
 * handler.
 */
#pragma once

#include "internal/mods/common/biz/area.h"

namespace common::api {

// Routes under /api/v1/areas.
class Area : public resource::Api<schema::Area, schema::AreaForm, schema::AreaQueryParam> {
 public:
  explicit Area(std::shared_ptr<biz::Area> biz) : Api(std::move(biz)) {}
};

}  // namespace common::api
