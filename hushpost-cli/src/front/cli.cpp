// Command-line definition and its mapping onto `Cli`.
#include "front/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <tl/expected.hpp>

#include "common/drop_key.hpp"
#include "common/local_file.hpp"
#include "common/printable.hpp"
#include "common/utf8.hpp"
#include "service/http.hpp"

namespace hushpost {
namespace {

constexpr int USAGE_STATUS = 2;

// A step of the parse: its value, or how the command line ends.
template <typename T>
using Parsing = tl::expected<T, CliExit>;

const CLI::Validator& utf8_text() {
  static const CLI::Validator validator(
      [](std::string& value) -> std::string {
        return is_utf8(value) ? std::string() : "invalid UTF-8 was detected";
      },
      "", "UTF8");
  return validator;
}

// Everything the parser fills in: the root's options and each subcommand's record.
struct Parsed {
  Parsed() {
    service.server = std::string(DEFAULT_SERVER);
    upload.expiry = std::string(DEFAULT_EXPIRY);
  }

  ServiceOptions service;
  UploadCommand upload;
  DownloadCommand download;
  std::string help_topic;
};

// The message, the usage line of the command in use (help() follows the chosen
// subcommand), and a pointer to --help, on standard error; status 2.
tl::unexpected<CliExit> usage_error(const CLI::App& app, std::string_view message) {
  const std::string help = app.help();
  const std::size_t usage = help.find("Usage:");
  const std::string usage_line =
      usage == std::string::npos ? "" : help.substr(usage, help.find('\n', usage) - usage);
  return tl::unexpected(CliExit{USAGE_STATUS,
                                "error: " + std::string(message) + "\n\n" + usage_line +
                                    "\n\nFor more information, try '--help'.\n",
                                CliExit::Stream::error});
}

// Every option takes one value, and given twice is an error rather than a replacement.
CLI::Option* single(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* flag(CLI::App& app, const std::string& name, bool& target, const std::string& help) {
  return app.add_flag(name, target, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
}

CLI::Option* json_flag(CLI::App& command, bool& target) {
  return flag(command, "--json", target,
              "Print the result as one JSON object on standard output instead of the plain "
              "output (members: see man hushpost); a failure prints {\"error\", \"causes\"} "
              "there too, besides the usual report on standard error");
}

// -p and --password-file. The -p value is not bound to a variable: the parser sees only
// its mask, and the password itself is taken from the arguments (Arguments::take).
void password_options(CLI::App& command, const std::string& password_help,
                      const std::string& prompt_help,
                      std::optional<std::filesystem::path>& password_file) {
  CLI::Option* given = single(command.add_option("-p,--password"))
                           ->description(password_help +
                                         ". Other users of this machine can see it in the "
                                         "process list while the command starts; without -p "
                                         "or --password-file it is " +
                                         prompt_help + " on the terminal, unseen")
                           ->type_name("PASSWORD")
                           ->check(utf8_text());
  single(command.add_option("--password-file", password_file,
                            "Read the password from the first line of FILE (- for standard "
                            "input), for scripts: it never shows in the process list"))
      ->type_name("FILE")
      ->excludes(given);
}

// The prompt reads the controlling terminal, not standard input (which may carry a file).
bool terminal_available() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The command's password source, with the -p value given to it, if any. Without a
// terminal to ask on, a password is required of the command line.
Parsing<void> take_password(const CLI::App& app, PasswordSource& source,
                            std::optional<SecretText> given, bool asked_for) {
  source.given = std::move(given);
  if (asked_for && !source.given && !source.file && !terminal_available()) {
    return usage_error(app,
                       "--password is required\nhint: use --password-file FILE (- for standard "
                       "input), or run hushpost on a terminal to be asked for it at the prompt");
  }
  return {};
}

CLI::App* define_upload(CLI::App& app, UploadCommand& upload) {
  CLI::App* command = app.add_subcommand("upload", "Upload a file and print the drop key");
  command->set_help_flag("-h,--help", "Print help");
  command
      ->add_option("file", upload.files,
                   "Files or folders to upload (- for standard input); several, or a folder, "
                   "go as one tar archive")
      ->type_name("FILE")
      ->required();
  single(command->add_option("--name", upload.name,
                             "The file name the receiver gets (default: the file's own name, "
                             "\"stdin\" for standard input)"))
      ->type_name("NAME")
      ->check(utf8_text());
  password_options(*command,
                   "Password that protects the drop (required by the recipient to download)",
                   "asked for twice (Enter alone generates one)", upload.password.file);
  flag(*command, "--generate-password", upload.generate_password,
       "Generate a strong password (100 bits: four groups of five letters and digits that "
       "cannot be confused) instead of asking for one; it is shown on the terminal, and with "
       "--json it is in the result")
      ->excludes("--password")
      ->excludes("--password-file");
  single(command->add_option("-e,--expiry", upload.expiry,
                             "How long until the drop expires (e.g. 30m, 24h, 7d). Maximum: 7d"))
      ->type_name("EXPIRY")
      ->capture_default_str()
      ->check(utf8_text());
  flag(*command, "--multi-use", upload.multi_use,
       "Allow multiple downloads until the drop expires. By default a drop disappears after one "
       "successful download; with this flag set, anyone with the link and password can "
       "re-download for the entire expiry window (capped at 200 downloads per drop)");
  flag(*command, "--fresh", upload.fresh,
       "Start a new upload even when an interrupted upload of the same files to the same "
       "server was kept to be continued; its saved state is dropped");
  json_flag(*command, upload.json);
  return command;
}

// What the parser cannot check of an upload.
Parsing<CliCommand> finish_upload(const CLI::App& app, UploadCommand upload,
                                  std::optional<SecretText> password) {
  // A generated password must reach someone: the terminal, or the JSON result.
  if (upload.generate_password && !upload.json && ::isatty(STDERR_FILENO) == 0) {
    return usage_error(app,
                       "--generate-password needs standard error on a terminal to show the "
                       "password, or --json to return it");
  }
  const bool reads_stdin =
      std::ranges::find(upload.files, std::filesystem::path("-")) != upload.files.end();
  if (reads_stdin && upload.password.file == std::filesystem::path("-")) {
    return usage_error(app,
                       "--password-file - cannot be used with upload -: both read standard input");
  }
  if (upload.name && upload.name->empty()) return usage_error(app, "--name cannot be empty");
  if (reads_stdin && upload.files.size() > 1) {
    return usage_error(app, "- (standard input) must be the only file");
  }
  // Each argument is stored under its last component: two alike would collide.
  std::set<std::string> names;
  for (const std::filesystem::path& file : upload.files) {
    if (upload.files.size() > 1 && !names.insert(entry_name(file)).second) {
      return usage_error(app, "two files or folders would both be stored as " +
                                  printable(entry_name(file)) + "; give them different names");
    }
  }
  if (auto taken =
          take_password(app, upload.password, std::move(password), !upload.generate_password);
      !taken) {
    return tl::unexpected(std::move(taken.error()));
  }
  return upload;
}

CLI::App* define_download(CLI::App& app, DownloadCommand& download) {
  CLI::App* command = app.add_subcommand("download", "Download a drop by key and save it to disk");
  command->set_help_flag("-h,--help", "Print help");
  command->add_option("drop_key", download.drop_key, "Drop key returned by upload")
      ->type_name("DROP_KEY")
      ->required()
      ->check(utf8_text());
  password_options(*command, "Password used when the drop was uploaded", "asked for",
                   download.password.file);
  single(command->add_option("-o,--output", download.output,
                             "Where to save the file (defaults to the original filename)"))
      ->type_name("OUTPUT");
  flag(*command, "-x,--extract", download.extract,
       "Unpack a tar drop (several files or a folder) into the working directory, or into "
       "the folder given with -o (created if missing); every entry is checked first, and "
       "nothing that exists is replaced. Another drop is saved as a file there");
  json_flag(*command, download.json);
  return command;
}

// What the parser cannot check of a download.
Parsing<CliCommand> finish_download(const CLI::App& app, DownloadCommand download,
                                    std::optional<SecretText> password) {
  auto drop_key = clean_drop_key(download.drop_key);
  if (!drop_key) return usage_error(app, drop_key.error());
  download.drop_key = std::move(*drop_key);
  if (download.json && download.output == std::filesystem::path("-")) {
    return usage_error(app, "--json cannot be used with --output -");
  }
  if (download.extract && download.output == std::filesystem::path("-")) {
    return usage_error(app, "--extract cannot be used with --output -");
  }
  if (auto taken = take_password(app, download.password, std::move(password), true); !taken) {
    return tl::unexpected(std::move(taken.error()));
  }
  return download;
}

// A command's subcommand, and what makes its record once the parse has succeeded: the
// checks the parser cannot make and the -p value given to it, if any.
struct Subcommand {
  const CLI::App* app;
  std::function<Parsing<CliCommand>(std::optional<SecretText> password)> finish;
};

struct Definition {
  std::vector<Subcommand> commands;
  const CLI::App* help;
};

// Subcommands are listed in the help in the order they are added here.
Definition define(CLI::App& app, Parsed& p) {
  app.set_version_flag("-V,--version", "hushpost " + std::string(VERSION), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(0, 1);
  app.fallthrough(false);

  single(app.add_option("-s,--server", p.service.server,
                        "Server base URL (e.g. " + std::string(DEFAULT_SERVER) +
                            "). The CLI talks to the same /v2 HTTP routes the browser uses; system "
                            "root certificates are trusted, so a publicly-issued cert just works. "
                            "Without --server, " +
                            std::string(SERVER_VARIABLE) + " names it when set"))
      ->type_name("SERVER")
      ->capture_default_str()
      ->check(utf8_text());
  flag(app, "--insecure", p.service.insecure,
       "Skip TLS certificate verification. Use only against a self-hosted dev server with a "
       "self-signed cert (the production server is fronted by a publicly-issued cert)");

  Definition definition;
  definition.commands.push_back(
      {define_upload(app, p.upload), [&app, &p](std::optional<SecretText> password) {
         return finish_upload(app, std::move(p.upload), std::move(password));
       }});
  definition.commands.push_back(
      {define_download(app, p.download), [&app, &p](std::optional<SecretText> password) {
         return finish_download(app, std::move(p.download), std::move(password));
       }});

  CLI::App* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->set_help_flag();
  help->add_option("command", p.help_topic, "The subcommand whose help to print")
      ->type_name("COMMAND");
  definition.help = help;
  return definition;
}

// An option as it stands on the command line, and where its value is: args[value_index]
// from value_offset on (value_index is -1 for a flag, or for a value that is missing).
struct OptionUse {
  const CLI::Option* option;
  std::string name;  // as written: "--name", or "-x" also when given as part of "-xp"
  int value_index = -1;
  std::size_t value_offset = 0;
  bool long_form = false;
};

const CLI::Option* find_option(const CLI::App& command, std::string_view name) {
  for (const CLI::Option* option : command.get_options()) {
    if (option->check_name(std::string(name))) return option;
  }
  return nullptr;
}

const CLI::App* find_subcommand(const CLI::App& app, std::string_view name) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// The options of the command line, read the way the parser reads them, up to "--": those
// of the root before the subcommand's name, then those of that subcommand only (options
// do not fall through to the root). "--name=value" and "--name value"; short options may
// stand together ("-xp PW", "-xpPW"): flags, then at most one that takes a value, which is
// the rest of the argument or else the next argument, whatever that looks like.
std::vector<OptionUse> option_uses(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* command = &app;
  std::vector<OptionUse> uses;
  const int count = static_cast<int>(args.size());
  // The value an option requires, when it is not in the option's own argument.
  const auto next_value = [&](OptionUse& use, int& i) {
    if (use.option->get_expected_min() > 0 && i + 1 < count) use.value_index = ++i;
  };
  for (int i = 1; i < count; ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') {
      if (command == &app) {
        if (const CLI::App* sub = find_subcommand(app, arg)) command = sub;
      }
      continue;
    }
    if (arg[1] == '-') {
      const std::size_t name_end = std::min(arg.find('='), arg.size());
      const CLI::Option* option = find_option(*command, arg.substr(0, name_end));
      if (option == nullptr) continue;
      OptionUse use{option, std::string(arg.substr(0, name_end)), -1, 0, true};
      if (name_end < arg.size()) {
        use.value_index = i;
        use.value_offset = name_end + 1;
      } else {
        next_value(use, i);
      }
      uses.push_back(std::move(use));
      continue;
    }
    const int at = i;
    for (std::size_t letter = 1; letter < arg.size(); ++letter) {
      const std::string name{'-', arg[letter]};
      const CLI::Option* option = find_option(*command, name);
      if (option == nullptr) break;  // the parser refuses the rest
      OptionUse use{option, name};
      const bool takes_value = option->get_expected_max() > 0;
      if (takes_value && letter + 1 < arg.size()) {
        use.value_index = at;
        use.value_offset = letter + 1;
      } else if (takes_value) {
        next_value(use, i);
      }
      uses.push_back(std::move(use));
      if (takes_value) break;
    }
  }
  return uses;
}

// CLI11 takes "--flag=true" as the plain flag; here a flag takes no value at all, like
// "--flag=false" already. Read after a successful parse, so the usage line is the command's.
Parsing<void> refuse_flag_values(const CLI::App& app, const std::vector<OptionUse>& uses) {
  for (const OptionUse& use : uses) {
    if (use.option->get_expected_max() == 0 && use.value_index >= 0) {
      return usage_error(app, use.name.substr(2) + " was given a disallowed flag override");
    }
  }
  return {};
}

// The arguments as CLI11 is to read them: "--name=" is an empty value, as it is to
// getopt, where CLI11 would take the next argument for it.
std::vector<std::string> parser_arguments(const CLI::App& app,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> spelled(args.begin() + 1, args.end());
  std::vector<std::size_t> empty_values;
  for (const OptionUse& use : option_uses(app, args)) {
    // Only "--name=" itself: its value is in its own argument, after the '='.
    if (!use.long_form || use.value_offset == 0 || use.option->get_expected_max() == 0) continue;
    const auto at = static_cast<std::size_t>(use.value_index);
    if (use.value_offset == args[at].size()) empty_values.push_back(at - 1);
  }
  for (auto at = empty_values.rbegin(); at != empty_values.rend(); ++at) {
    spelled[*at].pop_back();  // the '='
    spelled.insert(spelled.begin() + static_cast<std::ptrdiff_t>(*at) + 1, std::string());
  }
  return spelled;
}

// The subcommand after which an option of hushpost itself stands (such as --server), if
// any: the place where the parser refuses it.
std::optional<std::string> misplaced_root_option(const CLI::App& app,
                                                 const std::vector<std::string>& args) {
  const CLI::App* command = nullptr;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    const bool option = arg.size() >= 2 && arg[0] == '-';
    const std::string_view name =
        !option ? arg : arg.substr(0, arg[1] == '-' ? std::min(arg.find('='), arg.size()) : 2);
    const CLI::Option* root_option = option ? find_option(app, name) : nullptr;
    if (command == nullptr) {
      if (!option) {
        command = find_subcommand(app, arg);
      } else if (root_option != nullptr && root_option->get_expected_min() > 0 &&
                 name.size() == arg.size()) {
        ++i;  // its value
      }
      continue;
    }
    // Help and the version are the parser's own, not settings of the service.
    const bool service_option = root_option != nullptr && root_option != app.get_help_ptr() &&
                                root_option != app.get_version_ptr();
    if (service_option && find_option(*command, name) == nullptr) return command->get_name();
  }
  return std::nullopt;
}

// The server named by SERVER_VARIABLE when --server is not given; an empty value is no
// value. One the client cannot send to is a usage error now, not a failed request later.
Parsing<void> server_from_environment(const CLI::App& app, ServiceOptions& service) {
  if (app.get_option("--server")->count() > 0) return {};
  const char* value = std::getenv(SERVER_VARIABLE.data());
  if (value == nullptr || *value == '\0') return {};
  const std::string server(value);
  auto accepted = is_utf8(server) ? check_server_url(server) : fail("invalid UTF-8");
  if (!accepted) {
    return usage_error(app, std::string(SERVER_VARIABLE) +
                                " is not a server URL hushpost can use (" +
                                accepted.error().chain().back() + "): " + printable(server));
  }
  service.server = server;
  return {};
}

// What stands for a password in the parser's copy: as long, and as valid UTF-8 or not,
// so that the parser accepts or refuses the command line as it would the password.
char mask_byte(std::string_view password) { return is_utf8(password) ? 'x' : '\xff'; }

// The help of the root or of a named subcommand, on standard output; status 0.
tl::unexpected<CliExit> help_of(const CLI::App& app, const std::string& root_help,
                                const std::string& topic) {
  const auto shown = [](std::string text) {
    return tl::unexpected(CliExit{0, std::move(text), CliExit::Stream::output});
  };
  if (topic.empty()) return shown(root_help);
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == topic) return shown(sub->help(app.get_name()));
  }
  return usage_error(app, "the subcommand '" + topic + "' wasn't recognized");
}

}  // namespace

namespace {

// A command as its parser defines it; options that exclude each other, directly or
// through another, are one group.
CommandDefinition describe(const CLI::App& app) {
  CommandDefinition command{app.get_name(), app.get_description(), {}, {}, {}};
  std::vector<const CLI::Option*> options;
  for (const CLI::Option* option : app.get_options()) {
    if (option->nonpositional()) {
      options.push_back(option);
    } else {
      command.arguments.push_back({option->get_type_name(), option->get_expected_max() > 1});
    }
  }
  std::vector<std::size_t> group(options.size());
  for (std::size_t i = 0; i < group.size(); ++i) group[i] = i;
  // Joined until nothing changes: a handful of options.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < options.size(); ++i) {
      for (std::size_t j = 0; j < options.size(); ++j) {
        const bool linked =
            options[i]->get_excludes().contains(const_cast<CLI::Option*>(options[j]));
        if (linked && group[i] != group[j]) {
          group[i] = group[j] = std::min(group[i], group[j]);
          changed = true;
        }
      }
    }
  }
  for (std::size_t i = 0; i < options.size(); ++i) {
    OptionDefinition option;
    for (const std::string& name : options[i]->get_snames()) option.names.push_back("-" + name);
    for (const std::string& name : options[i]->get_lnames()) option.names.push_back("--" + name);
    if (options[i]->get_expected_max() > 0) option.value_name = options[i]->get_type_name();
    option.help = options[i]->get_description();
    option.group = group[i];
    command.options.push_back(std::move(option));
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    command.subcommands.push_back(describe(*sub));
  }
  return command;
}

}  // namespace

CommandDefinition command_line_definition() {
  CLI::App app("Upload and download hushposts", "hushpost");
  Parsed p;
  (void)define(app, p);
  return describe(app);
}

Arguments Arguments::take(int argc, char** argv) {
  Arguments arguments;
  arguments.texts_.assign(argv, argv + argc);
  CLI::App app;
  Parsed p;
  define(app, p);
  for (const OptionUse& use : option_uses(app, arguments.texts_)) {
    if (use.value_index < 0 || !use.option->check_name("--password")) continue;
    std::string& copy = arguments.texts_[static_cast<std::size_t>(use.value_index)];
    const std::string_view value = std::string_view(copy).substr(use.value_offset);
    const char mask = mask_byte(value);
    // Given twice, the parser refuses the command line; the last one is kept meanwhile.
    arguments.password_ = SecretText::copy_of(value);
    std::fill(copy.begin() + static_cast<std::ptrdiff_t>(use.value_offset), copy.end(), mask);
    char* shown = argv[use.value_index] + use.value_offset;
    std::memset(shown, 'x', std::strlen(shown));
  }
  return arguments;
}

Arguments::~Arguments() {
  for (std::string& text : texts_) wipe(text);
}

tl::expected<Cli, CliExit> Cli::parse(Arguments arguments) {
  CLI::App app("Upload and download hushposts", "hushpost");
  Parsed p;
  const Definition definition = define(app, p);
  // Once a subcommand is chosen, help() describes that subcommand; keep the root's own.
  const std::string root_help = app.help();

  if (arguments.texts_.size() <= 1) {
    return tl::unexpected(CliExit{USAGE_STATUS, root_help, CliExit::Stream::error});
  }
  try {
    // The parser takes its arguments last first, and consumes them from the back. They
    // hold the password's mask only.
    std::vector<std::string> spelled = parser_arguments(app, arguments.texts_);
    std::ranges::reverse(spelled);
    app.parse(std::move(spelled));
  } catch (const CLI::CallForHelp&) {
    // The root's, or that of the subcommand it was given to.
    return tl::unexpected(CliExit{0, app.help(), CliExit::Stream::output});
  } catch (const CLI::CallForVersion& e) {
    return tl::unexpected(CliExit{0, std::string(e.what()) + "\n", CliExit::Stream::output});
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    if (const auto command = misplaced_root_option(app, arguments.texts_)) {
      message +=
          "\nhint: options of hushpost itself go before the subcommand: hushpost "
          "--server URL " +
          *command + " ...";
    }
    return usage_error(app, message);
  }

  if (auto accepted = refuse_flag_values(app, option_uses(app, arguments.texts_)); !accepted) {
    return tl::unexpected(std::move(accepted.error()));
  }
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  if (chosen.empty()) return usage_error(app, "a subcommand is required but one was not provided");
  const CLI::App& sub = *chosen.front();
  if (&sub == definition.help) return help_of(app, root_help, p.help_topic);
  if (auto server = server_from_environment(app, p.service); !server) {
    return tl::unexpected(std::move(server.error()));
  }
  const auto command = std::ranges::find(definition.commands, &sub, &Subcommand::app);
  if (command == definition.commands.end()) {
    return usage_error(app, "the subcommand '" + sub.get_name() + "' wasn't recognized");
  }
  const CLI::Option* given = sub.get_option_no_throw("--password");
  std::optional<SecretText> password;
  if (given != nullptr && given->count() > 0) {
    // The scan above found where the parser read the value; were they ever to disagree, the
    // command must not go on without the password it was given.
    if (!arguments.password_) return usage_error(app, "--password: its value could not be read");
    password = std::move(arguments.password_);
  }
  auto made = command->finish(std::move(password));
  if (!made) return tl::unexpected(std::move(made.error()));
  return Cli{std::move(p.service), std::move(*made)};
}

}  // namespace hushpost
