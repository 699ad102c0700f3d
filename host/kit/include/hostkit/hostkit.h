// Helpers for tests and the command-line host: fixtures, answer queues and log assertions.
#pragma once

#include "host/host.h"
#include "hostkit/code_editor.h"
#include "hostkit/dialog_queue.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/draw_recorder.h"
#include "hostkit/falloff_kit.h"
#include "hostkit/gui_kit.h"
#include "hostkit/tree_view_kit.h"
