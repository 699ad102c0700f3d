// @brief The script buttons and the code editor of the scripted host objects ("COP::Coffee",
// "GF::Coffee", "PF::Coffee", "CS::Coffee"). Both build a temporary script host of the object's
// kind with one engine, declare the globals the simulation will declare and compile the object's
// script (9002), so that the script is checked against exactly what it will see:
//
//   Bool Message(GeListNode* node, LONG type, void* data) {
//     if (type == MSG_DESCRIPTION_COMMAND) HandleScriptCommand(data, dynamic_cast<BaseList2D*>(node));
//     ...
//   }
//
// The check button (9001) prints "<node>: script compiles" or the error with its line and column;
// the edit button (9000) opens the host's code editor, which talks back through
// `ScriptEditorCallback`.
#pragma once

#include <memory>

#include "core/coffee_gui.h"
#include "host/host.h"

class BaseList2D;

// The four letters of a code editor message, first letter in the highest byte.
constexpr LONG ScriptEditorCode(const char (&code)[5]) {
  return LONG((ULONG(UCHAR(code[0])) << 24) | (ULONG(UCHAR(code[1])) << 16) | (ULONG(UCHAR(code[2])) << 8) |
              ULONG(UCHAR(code[3])));
}

// The script host kind of a scripted host object's type; null for any other type.
std::unique_ptr<QUARN_GLOBAL::QUARN_TOLUM::C4D_CoffeeGui> NewScriptHostFor(const BaseList2D* op);

// A temporary script host of `op`'s kind: globals declared from `op`'s container and document, the
// script of 9002, compiled. Null for an object that is not scripted; `compiled` tells the result.
std::unique_ptr<QUARN_GLOBAL::QUARN_TOLUM::C4D_CoffeeGui> CompileObjectScript(BaseList2D* op, bool* compiled);

// A description command (the data of message 18): 9001 checks the script, 9000 opens the editor.
// TRUE when it was one of the two.
Bool HandleScriptCommand(void* data, BaseList2D* op);

// The code editor's messages: "comp" compiles (answer container: resr 1 or 0, ress "" or the
// error, resl and resp -1 or the error's line and column), "exec" runs nothing (the same keys,
// success), "gets" answers the script, "sets" stores the message's script (key "sets") and answers 1.
GeData ScriptEditorCallback(BaseList2D* op, const BaseContainer& msg);
