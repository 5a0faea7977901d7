// Scaffolding of the user's configuration folder and of a project's
// instructions folder, each sub-folder with an explanatory README.md. It never
// changes an existing file, and below the root it follows no symbolic link, so
// a planted link cannot redirect a write out of the tree.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ext/instructions.h"
#include "runtime/platform/sys.h"

namespace {

// Goes into the configuration folder itself. The raw string is written byte for byte and ends at
// the first closing parenthesis followed by a double quote, so that pair must not occur in any of
// these texts. Since an existing README.md is never replaced, an edited text reaches only folders
// that have none.
const char *const s_readme_config = R"(# morvek config folder

This folder holds the settings that morvek reads at start-up.

## What's inside

```
~/.config/morvek/
  config         Core settings: API key, which AI model to use, permissions
  instructions/  Rules the AI always follows  (start here)
  agents/        Reusable subagent definitions you invoke by name
  memories/      Facts the AI remembers across sessions (usually AI-written)
  skills/        Step-by-step procedures you pull in by name
```

## New here? Start with instructions/

Put a Markdown file with your rules into `instructions/` (for example
`instructions/10-my-rules.md`). From the next start on, morvek follows them.
The README.md in that folder explains the details.

## Good to know

- The README.md files are guides for you: they are not sent to the AI, and
  morvek recreates them on the next run when you delete them.
- morvek never overwrites your own rules or your config.
- `morvek init` creates ./.morvek/instructions/ for rules of one project.
)";

// What this text says about file order, ignored names and files without a header describes
// morvek_instructions_load_scope, so a change there needs a change here.
const char *const s_readme_instructions = R"(# instructions/ — rules you always want the AI to follow

## What is this? (No AI knowledge needed)

Every Markdown file here is a list of rules in plain language, for example
"Answer in British English" or "Never commit on my behalf". morvek hands them
to the AI with every conversation.

## Get started in one minute

1. Create a file ending in .md, for example `10-my-rules.md`.
2. Write your rules in plain language, one per line or as paragraphs.
3. Start morvek again.

With no special header, the whole file is **always applied**.

## Multiple files and ordering

Files load in **alphabetical order by filename**. Number them (`10-style.md`,
`20-testing.md`) to control the order.

## What this folder ignores

- README.md (this file)
- hidden files (names starting with a dot)
- symbolic links

## Advanced: conditional rules (optional — you can skip this)

A file may start with a header between two `---` lines:

```
---
description: C coding rules
mode: exec          # plan / exec / repl
always: false
applyTo: "*.c"
priority: 10        # if content is too large and gets trimmed, higher wins
---
Use four spaces, never tabs.
```

With `applyTo` the rules are added only when the AI touches a matching file.
Comma-separated patterns are allowed: `applyTo: "*.c, src/*.h"`.

## Global vs project

This folder holds your personal rules for every project. Rules for one
repository go into that repository's `.morvek/instructions/` folder
(`morvek init` creates it).

## See what's active right now

- `/instructions` lists the loaded files and which of them apply.
- `/instructions reload` reads the folders again.

## Turning it off

Project rules can be switched off with
`morvek config set project_instructions false`.
)";

// The definition shown is only sample text inside the guide; the scaffolding creates no agent file
// from it.
const char *const s_readme_agents = R"(# agents/ — reusable subagent definitions

## What is this?

An agent is a named helper with its own instructions and tool list. The AI
(or you) can hand it a task by name, and it works on it in a conversation of
its own.

## Quick start

Create `agents/security-auditor.md`:

```
---
name: security-auditor
description: Reviews code for security problems
version: 1
author: you
tools_whitelist:
  - read_file
  - search_files
  - glob
max_rounds: 100
depth_limit: 1
hidden: false
---
You audit code for injection, unsafe file handling and leaked secrets.
Report each finding with file, line and a suggested fix.
```

## Frontmatter fields

`name` is required. `description` says when to use the agent;
`tools_whitelist` limits the tools it may call; `max_rounds` and
`depth_limit` bound its work; `hidden` keeps it out of listings.

## What this folder ignores

README.md, hidden files and symbolic links.

## Global vs project

Agents here are available in every project; a repository's
`.morvek/agents/` folder holds agents for that repository only.

This README is a guide and template; it is not read as an agent definition.
)";

// The scaffolding makes only memories/ and this README; MEMORY.md and the four sub-folders in the
// layout are described here but not created by it.
const char *const s_readme_memories = R"(# memories/ — the AI's long-term memory

## What is this?

Facts the AI keeps across sessions: your preferences, corrections you gave,
what a project is about. The AI usually writes these files itself; you may
read, edit or delete them at any time.

## How is it different from instructions/?

instructions/ holds rules you write and want followed every time.
memories/ holds what the AI learned and decided to remember.

## Layout

```
memories/
  MEMORY.md    The index (one-line summaries). morvek reads it at startup.
  user/        Facts about you and your preferences
  feedback/    Corrections and guidance you gave the AI
  project/     Knowledge about the projects you work on
  reference/   Longer reference notes the AI looks up when needed
```
)";

// As with agents, the SKILL.md shown is a template to copy, and no skill folder is created.
const char *const s_readme_skills = R"(# skills/ — step-by-step procedures you pull in by name

## What is this?

A skill is a written procedure, such as "how we cut a release", that the AI
follows when you ask for it by name.

## When to use which

- instructions/: rules that always apply.
- skills/: procedures used now and then, loaded only when asked for.
- agents/: helpers that do a whole task in a conversation of their own.

## Layout

Each skill is a folder with a SKILL.md file: `skills/<name>/SKILL.md`.

```
---
name: release
description: Cut a release of this project
whenToUse: when the user asks to publish a new version
---
1. Run the test suite.
2. Update the changelog and the version number.
3. Tag the commit and push the tag.
```

## How to use

- `/skill <name>` pulls a skill into the conversation.
- `/skill` alone lists the skills.
)";

// Written into the project's instructions/ folder, not its parent. It refers to the personal
// folder for the format, so the header keys are listed in one text only.
const char *const s_readme_project = R"(# .morvek/instructions/ — instructions for this repository only

## What is this?

Markdown files of rules that morvek sends to the AI only when it runs inside
this repository. The format is the same as in your personal folder
(~/.config/morvek/instructions/): plain rules, optionally with a header that
limits them to a mode or to matching files.

## Sharing with your team

Commit this folder so that everyone working on the repository gets the same
rules.

Security note: instructions of a repository you cloned are sent too, at the
same trust level as the repository's AGENTS.md. Read them before you trust a
foreign repository, or turn project instructions off with
`morvek config set project_instructions false`.

## How is this different from AGENTS.md?

AGENTS.md is one file that many tools read. The files here are read by morvek
only, and they can be split by topic, ordered, and bound to file patterns.
)";

// The sub-folder `name` of `parent`, made when missing; -1 unless it is a
// real directory afterwards (a symbolic link is not followed).
int open_subdir(int parent, const char *name, mode_t mode) {
  // EEXIST is let through because the name may be there from an earlier run, but it says nothing
  // about what kind of thing exists. The mode applies only to a folder made here; an existing one
  // keeps its permissions.
  if (mkdirat(parent, name, mode) != 0 && errno != EEXIST) return -1;
  // This open is the real check: O_DIRECTORY refuses a plain file and O_NOFOLLOW a link. The
  // caller owns the descriptor and works relative to it, so replacing the name afterwards does not
  // redirect later writes.
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The root folder, made with its parents; links in the caller's path are
// followed (a home under a linked folder is common).
int open_root(const std::string &path, mode_t mode) {
  // Making the folder is expected to succeed also when it is there already, as each later run of
  // the scaffolding finds it.
  if (morvek_sys_mkdir_p(path.c_str(), mode) != 0) return -1;
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The values are part of the public contract: morvek_instructions_scaffold_project returns them
// unchanged as 1, 0 and -1.
enum { WROTE = 1, EXISTED = 0, FAILED = -1 };

// README.md in the folder, created exclusively: whatever exists at that path
// (a file, a link, anything) stays as it is. A short write removes the file
// again, so a half README never sticks.
int write_readme(int dir, const char *text) {
  // With O_CREAT and O_EXCL together, even a dangling link at this name gives EEXIST instead of
  // being followed. The mode is 0600 for every README, also in the project folder made with 0755.
  int fd = openat(dir, "README.md", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? EXISTED : FAILED;
  size_t len = strlen(text), done = 0;
  // write may take fewer bytes than asked for. If 600 of 1000 go out, the next round starts at
  // offset 600 and asks for 400. An interrupted call is repeated; any other error, or a return of
  // 0, ends the loop with done < len.
  while (done < len) {
    ssize_t n = write(fd, text + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  bool whole = done == len;
  // close runs before the test and whatever `whole` says, so the descriptor is released on both
  // paths. Its result counts because some file systems report a failed write only at close.
  bool closed = close(fd) == 0;
  if (!whole || !closed) {
    // If the partial file stayed, the next run would get EEXIST and report EXISTED, and the full
    // text would never be written.
    unlinkat(dir, "README.md", 0);
    return FAILED;
  }
  return WROTE;
}

// Sole owner of a descriptor, which it closes at the end of the scope, so the early returns below
// need no cleanup of their own. It may hold -1 from a failed open; callers test get() before use.
// Copying is deleted because two owners would close the same number twice, perhaps after it had
// been reused. get() only lends the descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// The configuration folder and instructions/ are required, and both are opened before any README
// is written, so -1 means none was written by this call. Everything after that is best effort. A
// fresh home yields 1 + 1 + 3 = 5, a second run 0, and a run after one README was deleted 1.
int morvek_instructions_scaffold_user(const char *home) {
  if (!home || !*home) return -1;
  Fd cfg(open_root(std::string(home) + "/.config/morvek", 0700));
  if (cfg.get() < 0) return -1;
  Fd instructions(open_subdir(cfg.get(), "instructions", 0700));
  if (instructions.get() < 0) return -1;
  int written = 0;
  // Comparing with WROTE adds 1 or 0. Adding the result directly would let a FAILED subtract 1
  // from the count.
  written += write_readme(cfg.get(), s_readme_config) == WROTE;
  written += write_readme(instructions.get(), s_readme_instructions) == WROTE;
  static const struct {
    const char *name, *text;
  } s_folders[] = {{"agents", s_readme_agents}, {"memories", s_readme_memories}, {"skills", s_readme_skills}};
  for (const auto &f : s_folders) {
    // Each folder's descriptor is closed before the next one is opened. A folder that cannot be
    // opened, for instance because its name is a link, is skipped and the remaining ones are still
    // handled.
    Fd dir(open_subdir(cfg.get(), f.name, 0700));
    if (dir.get() >= 0) written += write_readme(dir.get(), f.text) == WROTE;
  }
  return written;
}

// `folder` is the parent of instructions/, so passing ".morvek" produces the folder that the
// project scope loads from the same working directory. Unlike the user variant it reports a failed
// README as -1, since there is only this one to write. The folders get 0755 rather than 0700, so
// other accounts can list them, subject to the umask.
int morvek_instructions_scaffold_project(const char *folder) {
  if (!folder || !*folder) return -1;
  Fd root(open_root(folder, 0755));
  if (root.get() < 0) return -1;
  Fd instructions(open_subdir(root.get(), "instructions", 0755));
  if (instructions.get() < 0) return -1;
  return write_readme(instructions.get(), s_readme_project);
}
