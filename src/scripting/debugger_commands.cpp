// The commands of the script debugger (source listing, breakpoints,
// variables, stack trace, evaluation of code, running a command, reply
// trimming) and the two text renderings they share: the human form of an
// interpreter value and of a reply in the KWP wire text. Every command only
// appends lines to the debugger's logs; the command loop sends them.

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/util.h"
#include "scripting/script_internal.h"
#include "scripting/scripting.h"
#include "server/process/server.h"

// Nesting shown of a table before the recursion marker.
#define LDB_MAX_RECURSION 10
// Values of maxlen from 1 to this one become this one.
#define LDB_MAX_LEN_MIN 60

// ---------------------------------------------------------------------------
// Source lines and breakpoints.

static const char *ldbGetSourceLine(int line) {
    int idx = line - 1;
    if (idx < 0 || idx >= ldb.line_count) return "<out of range source code line>";
    return ldb.source_lines[idx];
}

static int ldbIsBreakpoint(int line) {
    for (int j = 0; j < ldb.breakpoint_count; j++)
        if (ldb.breakpoints[j] == line) return 1;
    return 0;
}

// Refuses a line outside the source, a line that already has a breakpoint, and a full table, all
// with the same 0. Keeping duplicates out is what lets ldbDelBreakpoint stop at its first match.
static int ldbAddBreakpoint(int line) {
    if (line <= 0 || line > ldb.line_count) return 0;
    if (ldbIsBreakpoint(line) || ldb.breakpoint_count == LDB_BREAKPOINTS_MAX) return 0;
    ldb.breakpoints[ldb.breakpoint_count++] = line;
    return 1;
}

// The parameter is long so that a huge number from the user is compared at full width and is not
// narrowed to an int that happens to match a real breakpoint.
static int ldbDelBreakpoint(long line) {
    for (int j = 0; j < ldb.breakpoint_count; j++) {
        if (ldb.breakpoints[j] == line) {
            ldb.breakpoint_count--;
            memmove(ldb.breakpoints + j, ldb.breakpoints + j + 1,
                    sizeof(int) * (size_t)(ldb.breakpoint_count - j));
            return 1;
        }
    }
    return 0;
}

// The marker is three characters wide in all four cases, so source text lines up in a listing:
// "->#" for the current line with a breakpoint, "-> " for the current line alone, "  #" for a
// breakpoint alone. An out-of-range line is logged with the placeholder text.
void ldbLogSourceLine(int line) {
    const char *source = ldbGetSourceLine(line);
    int bp = ldbIsBreakpoint(line);
    int current = ldb.current_line == line;
    const char *prefix;
    if (current && bp)
        prefix = "->#";
    else if (current)
        prefix = "-> ";
    else if (bp)
        prefix = "  #";
    else
        prefix = "   ";
    ldbLog(sdscatprintf(sdsempty(), "%s%-3d %s", prefix, line, source));
}

// Lines within context of around (0: every line).
static void ldbList(long long around, long long context) {
    for (int j = 1; j <= ldb.line_count; j++) {
        long long distance = around > j ? around - j : j - around;
        if (around != 0 && distance > context) continue;
        ldbLogSourceLine(j);
    }
}

static void ldbBreak(sds *argv, int argc) {
    if (argc == 1) {
        if (ldb.breakpoint_count == 0) {
            ldbLog(sdsnew("No breakpoints set. Use 'b <line>' to add one."));
            return;
        }
        ldbLog(sdscatprintf(sdsempty(), "%i breakpoints set:", ldb.breakpoint_count));
        for (int j = 0; j < ldb.breakpoint_count; j++) ldbLogSourceLine(ldb.breakpoints[j]);
        return;
    }
    // Each argument is handled on its own, so one command can mix additions, removals and invalid
    // words; a bad argument logs its message and the loop goes on.
    for (int j = 1; j < argc; j++) {
        long line;
        if (!string2l(argv[j], sdslen(argv[j]), &line)) {
            ldbLog(sdscatprintf(sdsempty(), "Invalid argument:'%s'", argv[j]));
        } else if (line == 0) {
            // Dropping the count is enough to clear the table, because entries at or past
            // breakpoint_count are not read.
            ldb.breakpoint_count = 0;
            ldbLog(sdsnew("All breakpoints removed."));
        } else if (line > 0) {
            // The full table is tested first to give it its own message, since ldbAddBreakpoint
            // returns the same 0 for every refusal. The range test that follows runs on the long
            // value, before it is cast to int.
            if (ldb.breakpoint_count == LDB_BREAKPOINTS_MAX) {
                ldbLog(sdsnew("Too many breakpoints set."));
            } else if (line <= ldb.line_count && ldbAddBreakpoint((int)line)) {
                ldbList(line, 1);
            } else {
                // Reached for a line past the end of the source and also for one that already has
                // a breakpoint.
                ldbLog(sdsnew("Wrong line number."));
            }
        } else {
            // -line, without overflowing for the most negative number.
            if (line != LONG_MIN && ldbDelBreakpoint(-line))
                ldbLog(sdsnew("Breakpoint removed."));
            else
                ldbLog(sdsnew("No breakpoint in the specified line."));
        }
    }
}

// ---------------------------------------------------------------------------
// The human form of an interpreter value.

static sds ldbCatStackValueRec(sds s, lua_State *lua, int idx, int level) {
    // Bounds the recursion, which also ends the walk of a table that contains itself. The value
    // passed in is level 0, so ten levels are rendered and the eleventh becomes the marker.
    if (level == LDB_MAX_RECURSION) return sdscat(s, "<max recursion level reached! Nested table?>");
    // Absolute, so pushes below do not move it.
    if (idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(lua) + idx + 1;

    int t = lua_type(lua, idx);
    switch (t) {
        case LUA_TSTRING: {
            size_t len;
            // Called only on a value that is already a string, so nothing is converted in place.
            // That matters for table keys: turning a number key into a string during the iteration
            // would confuse lua_next.
            const char *str = lua_tolstring(lua, idx, &len);
            s = sdscatrepr(s, str, len);
            break;
        }
        case LUA_TBOOLEAN: s = sdscat(s, lua_toboolean(lua, idx) ? "true" : "false"); break;
        // lua_tonumber leaves the stack value as it is, so this is fine on a key in mid-iteration.
        // %g keeps six significant digits: 1234567 is shown as 1.23457e+06.
        case LUA_TNUMBER: s = sdscatprintf(s, "%g", (double)lua_tonumber(lua, idx)); break;
        case LUA_TNIL: s = sdscatlen(s, "nil", 3); break;
        case LUA_TTABLE: {
            // Both forms are built while iterating; the array form is used
            // when the keys were exactly 1, 2, 3, ... in iteration order.
            int expected_index = 1, is_array = 1;
            sds array_form = sdsempty(), pairs_form = sdsempty();
            // Each nesting level keeps a key and a value on the interpreter stack while it
            // recurses, so room is reserved before the first push. On failure nothing has been
            // pushed yet, and only the two strings need freeing.
            if (!lua_checkstack(lua, 3)) {
                sdsfree(array_form);
                sdsfree(pairs_form);
                return sdscat(s, "<max recursion level reached! Nested table?>");
            }
            lua_pushnil(lua);
            while (lua_next(lua, idx)) {
                // Holds as long as the n-th key visited is the number n. {10, 20} gives keys 1 and
                // 2 and prints as {10; 20}; {a=1} fails on its first key and prints as {["a"]=1}.
                // One mismatch settles it for the whole table.
                if (is_array && (lua_type(lua, -2) != LUA_TNUMBER || lua_tonumber(lua, -2) != expected_index))
                    is_array = 0;
                array_form = ldbCatStackValueRec(array_form, lua, -1, level + 1);
                array_form = sdscatlen(array_form, "; ", 2);
                pairs_form = sdscatlen(pairs_form, "[", 1);
                pairs_form = ldbCatStackValueRec(pairs_form, lua, -2, level + 1);
                pairs_form = sdscatlen(pairs_form, "]=", 2);
                pairs_form = ldbCatStackValueRec(pairs_form, lua, -1, level + 1);
                pairs_form = sdscatlen(pairs_form, "; ", 2);
                // Removes the value but leaves the key, which the next lua_next call needs to find
                // its place.
                lua_pop(lua, 1);
                expected_index++;
            }
            sds chosen = is_array ? array_form : pairs_form;
            // Each entry ends in "; ", so "10; 20; " becomes "10; 20". An empty table has nothing
            // to cut and comes out as {}.
            if (sdslen(chosen) >= 2) sdsrange(chosen, 0, -3); // the last "; "
            s = sdscatlen(s, "{", 1);
            s = sdscatsds(s, chosen);
            s = sdscatlen(s, "}", 1);
            sdsfree(array_form);
            sdsfree(pairs_form);
            break;
        }
        case LUA_TFUNCTION:
        case LUA_TUSERDATA:
        case LUA_TTHREAD:
        case LUA_TLIGHTUSERDATA: {
            const char *tname = t == LUA_TFUNCTION   ? "function"
                                : t == LUA_TUSERDATA ? "userdata"
                                : t == LUA_TTHREAD   ? "thread"
                                                     : "light-userdata";
            // These types have no printable content, so the type name and address are shown; the
            // address at least tells whether two variables hold the same object.
            s = sdscatprintf(s, "\"%s@%p\"", tname, lua_topointer(lua, idx));
            break;
        }
        default: s = sdscat(s, "\"<unknown-lua-type>\""); break;
    }
    return s;
}

sds ldbCatStackValue(sds s, lua_State *lua, int idx) { return ldbCatStackValueRec(s, lua, idx, 0); }

// The error message on top of the stack as text.
static const char *errorText(lua_State *lua) {
    // The text belongs to the interpreter value, so callers must finish with it before popping the
    // message. An error raised with a table, for example, has no string form and gets the fixed
    // text.
    const char *msg = lua_tostring(lua, -1);
    return msg ? msg : "(error object is not a string)";
}

// Reads the top of the stack and leaves it there; the caller pops it. The prefix counts toward
// maxlen, because the trim applies to the finished line.
static void ldbLogStackValue(lua_State *lua, const char *prefix) {
    sds s = sdsnew(prefix);
    s = ldbCatStackValue(s, lua, -1);
    ldbLogWithMaxLen(s);
}

// ---------------------------------------------------------------------------
// The human form of a reply.

static char *ldbKwpToHuman(sds *o, char *reply);

// Reads the number between the type byte and the CR, and returns the position after the CR LF. For
// "$5\r\nhello\r\n" it sets n to 5 and returns a pointer to the "h". n stays 0 if the text is not
// a number.
static char *headerNumber(char *reply, long long *n) {
    char *cr = strchr(reply + 1, '\r');
    *n = 0;
    string2ll(reply + 1, (size_t)(cr - reply - 1), n);
    return cr + 2;
}

// Renders the elements one after another, each call returning where the next element starts, so
// nested aggregates need no separate length. "*2\r\n:1\r\n:2\r\n" becomes [1,2]. A count of -1 is
// a null aggregate and has no elements to walk.
static char *humanAggregate(sds *o, char *reply, const char *open, const char *close) {
    long long count;
    char *p = headerNumber(reply, &count);
    if (count == -1) {
        *o = sdscat(*o, "NULL");
        return p;
    }
    *o = sdscat(*o, open);
    for (long long j = 0; j < count; j++) {
        p = ldbKwpToHuman(o, p);
        if (j != count - 1) *o = sdscatlen(*o, ",", 1);
    }
    *o = sdscat(*o, close);
    return p;
}

// The header counts pairs, so each round consumes two values: a map of one pair with key "a" and
// value 1 prints as {"a" => 1}.
static char *humanMap(sds *o, char *reply) {
    long long count;
    char *p = headerNumber(reply, &count);
    *o = sdscatlen(*o, "{", 1);
    for (long long j = 0; j < count; j++) {
        p = ldbKwpToHuman(o, p);
        *o = sdscatlen(*o, " => ", 4);
        p = ldbKwpToHuman(o, p);
        if (j != count - 1) *o = sdscatlen(*o, ",", 1);
    }
    *o = sdscatlen(*o, "}", 1);
    return p;
}

// Appends one value to *o and returns the position just after it in the wire text; the aggregate
// functions rely on that to step through their elements. The text must hold a complete reply,
// because the walk follows its stated lengths and CR LF ends.
static char *ldbKwpToHuman(sds *o, char *reply) {
    long long n;
    char *p;
    switch (*reply) {
        case ':':
            p = strchr(reply + 1, '\r');
            *o = sdscatlen(*o, reply + 1, (size_t)(p - reply - 1));
            return p + 2;
        case '$':
        case '=':
        case '!':
            p = headerNumber(reply, &n);
            if (n == -1) {
                *o = sdscat(*o, "NULL");
                return p;
            }
            // Verbatim text without its format prefix.
            if (*reply == '=' && n >= 4)
                *o = sdscatrepr(*o, p + 4, (size_t)n - 4);
            else
                *o = sdscatrepr(*o, p, (size_t)n);
            // Skips by the stated length plus the closing CR LF, not by searching for a CR, since
            // the payload may itself contain line ends.
            return p + n + 2;
        case '+':
        case '-':
            // The quoted text starts at the type byte, so a status shows as "+OK" and an error
            // keeps its "-", which tells the two apart in the log.
            p = strchr(reply + 1, '\r');
            *o = sdscatrepr(*o, reply, (size_t)(p - reply));
            return p + 2;
        case '*': return humanAggregate(o, reply, "[", "]");
        // A push has the same layout as an array and is shown the same way.
        case '>': return humanAggregate(o, reply, "[", "]");
        case '~': return humanAggregate(o, reply, "~(", ")");
        case '%': return humanMap(o, reply);
        case '_': *o = sdscat(*o, "(null)"); return strchr(reply, '\r') + 2;
        case '#': *o = sdscat(*o, reply[1] == 't' ? "#true" : "#false"); return strchr(reply, '\r') + 2;
        case ',':
            p = strchr(reply + 1, '\r');
            *o = sdscat(*o, "(double) ");
            *o = sdscatlen(*o, reply + 1, (size_t)(p - reply - 1));
            return p + 2;
        case '(':
            p = strchr(reply + 1, '\r');
            *o = sdscatlen(*o, reply + 1, (size_t)(p - reply - 1));
            return p + 2;
        case '|': {
            // Attributes describe the reply that follows: skipped.
            p = headerNumber(reply, &n);
            sds skipped = sdsempty();
            // Attributes come as n pairs, hence n * 2 values. They are rendered into a scratch
            // string only because that is how the end of each value is found; the real reply
            // starts at the p left by the loop.
            for (long long j = 0; j < n * 2; j++) p = ldbKwpToHuman(&skipped, p);
            sdsfree(skipped);
            return ldbKwpToHuman(o, p);
        }
        // An unknown type byte adds nothing to the text and leaves the position unchanged.
        default: return reply;
    }
}

// Logs through the trimming path, so a long reply is cut to maxlen. The log takes over the string,
// which is therefore not freed here.
void ldbLogKeldoReply(char *reply) {
    sds log = sdsnew("<reply> ");
    ldbKwpToHuman(&log, reply);
    ldbLogWithMaxLen(log);
}

// ---------------------------------------------------------------------------
// Variables, trace, eval, commands, maxlen.

static void ldbPrint(lua_State *lua, const char *varname) {
    lua_Debug ar;
    int level = 0;
    // Searches from the innermost frame outward and stops at the first frame with a local of that
    // name, so a callee's variable hides its caller's.
    while (lua_getstack(lua, level, &ar) != 0) {
        level++;
        const char *name;
        int i = 1;
        while ((name = lua_getlocal(lua, &ar, i)) != NULL) {
            i++;
            if (strcmp(varname, name) == 0) {
                ldbLogStackValue(lua, "<value> ");
                lua_pop(lua, 1);
                return;
            }
            // lua_getlocal pushes the value along with returning the name, so a local that does
            // not match must be popped too, or the stack grows with every variable passed over.
            lua_pop(lua, 1);
        }
    }
    // KEYS and ARGV are not locals, so they are read from the set-up globals, but only after the
    // frames: a local with the same name is shown instead. Other globals are not looked up.
    if (!strcmp(varname, "ARGV") || !strcmp(varname, "KEYS")) {
        luaPushSetupGlobals(lua);
        lua_getfield(lua, -1, varname);
        ldbLogStackValue(lua, "<value> ");
        // Drops the value and the globals table under it.
        lua_pop(lua, 2);
    } else {
        ldbLog(sdsnew("No such variable."));
    }
}

static void ldbPrintAll(lua_State *lua) {
    lua_Debug ar;
    int vars = 0;
    // Only the innermost frame is listed, unlike the search by name, which goes through all of
    // them.
    if (lua_getstack(lua, 0, &ar) != 0) {
        const char *name;
        int i = 1;
        while ((name = lua_getlocal(lua, &ar, i)) != NULL) {
            i++;
            // The interpreter reports its unnamed working slots under this name; they are not
            // variables of the script.
            if (!strstr(name, "(*temporary)")) {
                sds prefix = sdscatprintf(sdsempty(), "<value> %s = ", name);
                ldbLogStackValue(lua, prefix);
                sdsfree(prefix);
                vars++;
            }
            lua_pop(lua, 1);
        }
    }
    if (vars == 0) ldbLog(sdsnew("No local variables in the current context."));
}

static void ldbTrace(lua_State *lua) {
    lua_Debug ar;
    int level = 0;
    while (lua_getstack(lua, level, &ar)) {
        lua_getinfo(lua, "Snl", &ar);
        // Frames of library functions and of other chunks are passed over but still counted in
        // level. "In" therefore appears only when the innermost frame is the script's own; stopped
        // inside a library function, the first line logged already says "From".
        if (strstr(ar.short_src, "user_script") != NULL) {
            ldbLog(sdscatprintf(sdsempty(), "%s %s:", (level == 0) ? "In" : "From",
                                ar.name ? ar.name : "top level"));
            ldbLogSourceLine(ar.currentline);
        }
        level++;
    }
    // level is 0 here only if there was no frame at all; a stack without script frames logs
    // nothing.
    if (level == 0) ldbLog(sdsnew("<error> Can't retrieve Lua stack."));
}

// Compiles code as the set-up globals see it, leaving the script's own
// thread environment as it was.
static int ldbCompile(lua_State *lua, const char *code, size_t len) {
    // A loaded chunk takes the thread's globals table of that moment as its environment, so the
    // table is swapped just for the load. The current one is kept on the stack, put back
    // afterwards and then removed from beneath the result. The caller finds one new value on top:
    // the compiled function, or the error message when the return is nonzero.
    lua_pushvalue(lua, LUA_GLOBALSINDEX);
    luaRestoreGlobals(lua);
    int err = luaL_loadbuffer(lua, code, len, "@ldb_eval");
    lua_pushvalue(lua, -2);
    lua_replace(lua, LUA_GLOBALSINDEX);
    lua_remove(lua, -2);
    return err;
}

static void ldbEval(lua_State *lua, sds *argv, int argc) {
    // A library function stopped in the middle of its work (past the time
    // limit) may not be entered again before it returns.
    if (ldb.stopped_in_c_code) {
        ldbLog(sdsnew("<error> Can't run code while stopped inside a library function."));
        return;
    }
    // The protocol delivers the code as separate words, which are joined again with single spaces.
    sds code = sdsjoinsds(argv + 1, argc - 1, " ", 1);
    sds expr = sdscatsds(sdsnew("return "), code);
    // An expression first, so its value is shown; else a statement.
    if (ldbCompile(lua, expr, sdslen(expr))) {
        // Discards the message of the first attempt. "x=1" fails as "return x=1" and then compiles
        // as a statement; if both attempts fail, the error shown is that of the code as typed.
        lua_pop(lua, 1);
        if (ldbCompile(lua, code, sdslen(code))) {
            ldbLog(sdscatfmt(sdsempty(), "<error> %s", errorText(lua)));
            lua_pop(lua, 1);
            sdsfree(code);
            sdsfree(expr);
            return;
        }
    }
    sdsfree(code);
    sdsfree(expr);
    // The code runs inside the hook, where the interpreter runs no hook:
    // turned on for it, so the time limit reaches it, counted from its
    // start. Past the limit it stops at a prompt of its own; stepping and
    // breakpoints stay with the script.
    ldb.eval_depth++;
    ldbWatchFromNow(lua);
    int allowed = lua_allowhook(lua, 1);
    // Asks for exactly one result: a statement that returns nothing shows nil, and of several
    // values only the first is shown. Errors are caught here, so the hook setting, the watch and
    // eval_depth below are restored on that path too.
    int err = lua_pcall(lua, 0, 1, 0);
    lua_allowhook(lua, allowed);
    // The user is back at the prompt, where no time limit runs; the line hook starts a new watch
    // when the script resumes.
    luaUnwatchRun();
    // Back at 0, the hook again treats the script's lines as places to stop.
    ldb.eval_depth--;
    if (err) {
        ldbLog(sdscatfmt(sdsempty(), "<error> %s", errorText(lua)));
        lua_pop(lua, 1);
        return;
    }
    ldbLogStackValue(lua, "<retval> ");
    lua_pop(lua, 1);
}

static void ldbKeldo(lua_State *lua, sds *argv, int argc) {
    // The globals, keldo, the call function and argc - 1 arguments take argc + 2 slots, and one
    // more is asked for. For "k get x" argc is 3: five slots are used and six reserved.
    if (!lua_checkstack(lua, argc + 3)) {
        ldbLog(sdsnew("<reply> max lua stack reached"));
        return;
    }
    luaPushSetupGlobals(lua);
    lua_getfield(lua, -1, "keldo");
    lua_getfield(lua, -1, "call");
    for (int j = 1; j < argc; j++) lua_pushlstring(lua, argv[j], sdslen(argv[j]));
    // Stepping logs the command and its reply; the command replicates as
    // an effect even when the script runs without effects replication.
    ldb.step = 1;
    int saved_replicate_commands = server.lua_replicate_commands;
    server.lua_replicate_commands = 1;
    // The status is not checked, because success and failure alike leave one value in place of the
    // function and its arguments, so the pop of three below balances either way.
    lua_pcall(lua, argc - 1, 1, 0);
    // The line hook cleared step before opening this prompt. Left at 1, it would make a later
    // "continue" stop at the next line.
    ldb.step = 0;
    server.lua_replicate_commands = saved_replicate_commands;
    lua_pop(lua, 3); // the result, keldo, the globals
}

static void ldbMaxlen(sds *argv, int argc) {
    if (argc == 2) {
        long long newval = strtoll(argv[1], NULL, 10);
        // The user evidently knows the command now, so the hint that ldbLogWithMaxLen adds after a
        // first trim is suppressed.
        ldb.maxlen_hint_sent = 1;
        // 0 is kept and means no trimming; everything else up to the minimum is raised to it, so
        // "maxlen 20" gives 60, and so does a negative number. Text that is not a number parses as
        // 0.
        if (newval != 0 && newval <= LDB_MAX_LEN_MIN) newval = LDB_MAX_LEN_MIN;
        ldb.maxlen = (size_t)newval;
    }
    if (ldb.maxlen)
        ldbLog(sdscatprintf(sdsempty(), "<value> replies are truncated at %zu bytes.", ldb.maxlen));
    else
        ldbLog(sdsnew("<value> replies are unlimited."));
}

static void ldbHelp(void) {
    static const char *const lines[] = {
        "Keldo Lua debugger help:",
        "[h]elp               Show this help.",
        "[s]tep               Run current line and stop again.",
        "[n]ext               Alias for step.",
        "[c]continue          Run till next breakpoint.",
        "[l]list              List source code around current line.",
        "[l]list [line]       List source code around [line].",
        "                     line = 0 means: current position.",
        "[l]list [line] [ctx] In this form [ctx] specifies how many lines",
        "                     to show before/after [line].",
        "[w]hole              List all source code. Alias for 'list 1 1000000'.",
        "[p]rint              Show all the local variables.",
        "[p]rint <var>        Show the value of the specified variable.",
        "                     Can also show global vars KEYS and ARGV.",
        "[b]reak              Show all breakpoints.",
        "[b]reak <line>       Add a breakpoint to the specified line.",
        "[b]reak -<line>      Remove breakpoint from the specified line.",
        "[b]reak 0            Remove all breakpoints.",
        "[t]race              Show a backtrace.",
        "[e]eval <code>       Execute some Lua code (in a different callframe).",
        "[k]eldo <cmd>        Execute a Keldo command.",
        "[m]axlen [len]       Trim logged Keldo replies and Lua var dumps to len.",
        "                     Specifying zero as <len> means unlimited.",
        "[a]bort              Stop the execution of the script. In sync",
        "                     mode dataset changes will be retained.",
        "",
        "Debugger functions you can call from Lua scripts:",
        "keldo.debug()        Produce logs in the debugger console.",
        "keldo.breakpoint()   Stop execution like if there was a breakpoint in the",
        "                     next line of code.",
    };
    // Each line is copied to the heap because the log list frees its entries with sdsfree.
    for (const char *line : lines) ldbLog(sdsnew(line));
}

// Matches the short or the long form as a whole word, ignoring case; other abbreviations such as
// "st" are not accepted.
static int isCommand(const char *word, const char *shortname, const char *longname) {
    return !strcasecmp(word, shortname) || !strcasecmp(word, longname);
}

// The result steers ldbRepl: 1 resumes the script, 0 reads another command and -1 aborts the run.
// Only commands that stay at the prompt send their logs here; on a resume, the lines logged from
// then on go out with the next stop or the end of the session. argv[0] exists because the parser
// rejects a count below 1.
int ldbCommand(lua_State *lua, sds *argv, int argc) {
    const char *word = argv[0];
    if (isCommand(word, "h", "help")) {
        ldbHelp();
    } else if (isCommand(word, "s", "step") || isCommand(word, "n", "next")) {
        ldb.step = 1;
        return 1;
    } else if (isCommand(word, "c", "continue")) {
        // step is already 0 at the prompt, so the script runs on to a breakpoint,
        // keldo.breakpoint() or the time limit.
        return 1;
    } else if (isCommand(word, "t", "trace")) {
        ldbTrace(lua);
    } else if (isCommand(word, "m", "maxlen")) {
        ldbMaxlen(argv, argc);
    } else if (isCommand(word, "b", "break")) {
        ldbBreak(argv, argc);
    } else if (isCommand(word, "e", "eval")) {
        ldbEval(lua, argv, argc);
    } else if (isCommand(word, "a", "abort")) {
        return -1;
    } else if (argc > 1 && isCommand(word, "k", "keldo")) {
        // The word alone, without a command to run, fails the argc test and ends in the
        // unknown-command error.
        ldbKeldo(lua, argv, argc);
    } else if (isCommand(word, "p", "print")) {
        if (argc == 2)
            ldbPrint(lua, argv[1]);
        else
            ldbPrintAll(lua);
    } else if (isCommand(word, "l", "list")) {
        long long around = ldb.current_line, context = 5;
        if (argc > 1) {
            long long num = strtoll(argv[1], NULL, 10);
            // 0, a negative number or a non-number keeps the current line, so "list 0 2" shows two
            // lines on each side of where the script stopped.
            if (num > 0) around = num;
        }
        if (argc > 2) context = strtoll(argv[2], NULL, 10);
        ldbList(around, context);
    } else if (isCommand(word, "w", "whole")) {
        ldbList(1, 1000000);
    } else {
        ldbLog(sdsnew("<error> Unknown Keldo Lua debugger command or wrong number of arguments."));
    }
    ldbSendLogs();
    return 0;
}
