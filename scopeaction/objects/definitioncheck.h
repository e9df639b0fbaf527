// What a run checks before it touches any object: every item of a scope action's modules (conditions,
// report, set and execute items, their dynamic values) resolved against the declared members of the
// object kinds it names, the way the executor hands items to objects. An item no kind claims, a member
// a kind does not declare, an operator its member's type does not take, a value that does not convert,
// a set item without a value or a method argument that does not match its declaration is a fault; so is
// a module the document could not read whole. Stateless; any thread once the scope objects' start-up has
// run.
#pragma once

#include <QString>
#include <QStringList>

#include "scopeaction/model/action.h"
#include "scopeaction/model/types.h"
#include "scopeaction/objects/objectdef.h"

class SAO_MEMBER;

// Each fault as "Module \"name\", <item>: <reason>", in module and item order; empty when every item
// resolves. Items whose members a kind answers only per object (extended directory attributes, WMI
// properties) are left to the run, which records them per object.
QStringList SAO_CheckActionModules(const SAO_ActionModules& modules, SCOPE_TYPE scopeType);

// Puts an execute item's arguments in the order of the method's declaration, each matched by name; an
// optional argument not given takes its declared default. The reason when they do not match (an argument
// the method does not declare or given twice, of another data type, a value that does not convert, a
// required one not given), else empty and the arguments reordered.
QString SAO_MatchMethodArguments(const OBJECT_METHOD_DEF& declared, SAO_MEMBER* item);
