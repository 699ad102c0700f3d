// Values, nodes, documents and execution.
#pragma once

#include "host/base_container.h"
#include "host/base_document.h"
#include "host/base_link.h"
#include "host/base_object.h"
#include "host/desc_id.h"
#include "host/document_io.h"
#include "host/ge_data.h"
#include "host/in_exclude_data.h"
#include "host/list_node.h"
#include "host/modeling.h"
#include "host/node_data.h"
#include "host/spline_data.h"
#include "host/variable_tags.h"
