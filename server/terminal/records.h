// The JSON form of the terminal records the interface sees, fields in this order:
//   TerminalInfo      {"id","name","cwd","running","exitCode"}   (exitCode null until reported)
//   AttachedTerminal  {"attachment","info","screen"}
//   TerminalShell     {"path","name"}
//   TerminalFrame     {"type":"output","data":…} or {"type":"exit","code":n|null}
#pragma once

#include "base/codec.h"
#include "terminal/launch.h"
#include "terminal/term.h"

QUORBELIN_RECORD_DECL(quorbelin::terminal::TerminalInfo);
QUORBELIN_RECORD_DECL(quorbelin::terminal::AttachedTerminal);
QUORBELIN_RECORD_DECL(quorbelin::terminal::TerminalShell);
QUORBELIN_RECORD_DECL(quorbelin::terminal::TerminalFrame);
