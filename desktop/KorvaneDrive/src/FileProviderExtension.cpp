/*
 * Carries out the framework's item requests: look up, download, create, change and delete. Each
 * method copies or moves what it needs into a job, the job runs one or two engine calls through
 * Connection::run, and the result is turned into a platform item or error for the completion
 * handler. Jobs hold the shared connection and not the extension, so they can finish after it is
 * gone. In each job a failed engine call answers through ns_error inside the catch block, where
 * the current exception is still available, and returns at once, so the handler is called a single
 * time.
 */
#include "FileProviderExtension.h"

#include <unistd.h>

#include <chrono>

#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/foundation/date_formatter.h>
#include <korvane_platform/foundation/file_manager.h>
#include <korvane_platform/foundation/misc.h>
#include <korvane_platform/foundation/utf8.h>

#include "Enumerator.h"
#include "FileProviderItem.h"

namespace korvane_drive {
namespace {

namespace fileprovider = korvane_platform::fileprovider;
namespace foundation = korvane_platform::foundation;
using korvane_platform::contenttypes::UTType;
using korvane_platform::queues::DispatchQueue;
using korvane_platform::queues::QualityOfService;

// The same text as the keychain service.
constexpr std::string_view QUEUE_LABEL = "korvane.desktop.drive";
// No year, no leading zero on day or hour, and a dot before the minutes: five past nine on 5 March
// gives "5 Mar 9.05" in an English locale.
constexpr std::string_view WHEN_FORMAT = "d MMM H.mm";

// Undoes the encoding FileProviderItem applies to its content version. For an item that had no
// content version the text is therefore the item's kind. An empty result travels on to the engine
// as no version at all.
std::optional<std::string> version_text(const std::vector<std::uint8_t>& bytes) {
    return foundation::decode_utf8(bytes);
}

fileprovider::ItemPointer platform_item(const Item& item) { return std::make_shared<const FileProviderItem>(item); }

// Asks the framework to look at the working set again; the answer is ignored.
void signal_working_set(const std::shared_ptr<fileprovider::Manager>& manager) {
    // There may be no manager for the domain; the signal is then skipped and the request is still
    // answered.
    if (manager) manager->signal_enumerator(std::string(fileprovider::WORKING_SET_CONTAINER_ITEM_IDENTIFIER), [](auto) {});
}

// The label of a conflict copy, in the user's locale and time zone.
std::string when_now() {
    // A new formatter for each call, so jobs running side by side on the concurrent queue share no
    // formatter state.
    foundation::DateFormatter formatter;
    formatter.set_date_format(std::string(WHEN_FORMAT));
    return formatter.string_from_date(std::chrono::system_clock::now());
}

}  // namespace

// Creating the extension does not build an engine; that waits for the first job that calls run.
// The connection is shared because queued jobs and enumerators keep it alive on their own.
FileProviderExtension::FileProviderExtension(fileprovider::Domain domain)
    : queue_(DispatchQueue::make_concurrent(std::string(QUEUE_LABEL), QualityOfService::user_initiated)),
      connection_(std::make_shared<Connection>(std::move(domain))) {}

fileprovider::ProgressPointer FileProviderExtension::background(fileprovider::ProgressPointer progress,
                                                                std::function<void()> work) {
    // The queue is concurrent, so two requests may overlap or finish in either order, even for the
    // same item. Work that must happen in sequence has to sit in one job, as the rename and the
    // save do in modify_item.
    queue_.async(std::move(work));
    return progress;
}

fileprovider::ProgressPointer FileProviderExtension::item(const fileprovider::ItemIdentifier& identifier,
                                                          const fileprovider::Request&,
                                                          fileprovider::ItemCompletion completion) {
    // The root is built on the spot with the fixed-folder constructor, which makes it its own
    // parent. The handler runs on the calling thread, before this method returns its progress.
    if (identifier == fileprovider::ROOT_CONTAINER_ITEM_IDENTIFIER) {
        completion(std::make_shared<const FileProviderItem>(identifier, std::string(ROOT_NAME)), std::nullopt);
        return std::make_shared<foundation::Progress>();
    }
    // The fixed folders are answered from the shared list, so their identifiers do not reach the
    // engine from here.
    for (const auto& root : FileProviderItem::roots()) {
        if (root->item_identifier() == identifier) {
            completion(root, std::nullopt);
            return std::make_shared<foundation::Progress>();
        }
    }
    return background(foundation::Progress::with_total_unit_count(1),
                      [connection = connection_, id = identifier, completion = std::move(completion)] {
                          fileprovider::ItemPointer answer;
                          try {
                              answer = platform_item(connection->run([&](DriveSync& engine) { return engine.item(id); }));
                          } catch (...) {
                              completion(nullptr, ns_error(std::current_exception()));
                              return;
                          }
                          completion(std::move(answer), std::nullopt);
                      });
}

fileprovider::ProgressPointer FileProviderExtension::fetch_contents(
    const fileprovider::ItemIdentifier& identifier, std::optional<fileprovider::ItemVersion> requested_version,
    const fileprovider::Request&, fileprovider::FetchCompletion completion) {
    // Kept in a variable because it has two holders: the caller, who gets it back at once, and the
    // job, which marks it complete.
    auto progress = foundation::Progress::with_total_unit_count(1);
    return background(progress, [connection = connection_, progress, id = identifier,
                                 requested = std::move(requested_version), completion = std::move(completion)] {
        // A new UUID names each download, so two fetches of the same item running together write
        // to different paths.
        const auto dest = foundation::appending_path_component(
            foundation::FileManager::default_manager().temporary_directory(), foundation::new_uuid_string());
        // Both a request without a version and one whose bytes do not decode reach the engine as
        // no version.
        const std::optional<std::string> version =
            requested ? version_text(requested->content_version) : std::nullopt;
        // Looked up when the job runs, not when the request came in, so the origin is the current
        // one. Having no workspace is not an error here: the engine gets an empty origin.
        const auto workspace = connection->workspace();
        const std::string workspace_url = workspace ? workspace->origin : std::string();
        const std::string dest_path = foundation::plain_path(dest);
        fileprovider::ItemPointer answer;
        try {
            // The body may run twice: if the session has to be renewed, the second attempt gets
            // the same destination path, version and origin as the first.
            answer = platform_item(connection->run(
                [&](DriveSync& engine) { return engine.fetch(id, version, dest_path, workspace_url); }));
        } catch (...) {
            // The engine keeps what it wrote of a failed download; the path
            // is ours to clear, before anyone hears of the failure.
            ::unlink(dest_path.c_str());
            completion(std::nullopt, nullptr, ns_error(std::current_exception()));
            return;
        }
        // The single unit is marked done before the handler runs, so the progress is already
        // complete when the file is handed over. A failed download leaves it at 0 of 1.
        progress->set_completed_unit_count(1);
        completion(std::filesystem::path(dest_path), std::move(answer), std::nullopt);
    });
}

fileprovider::ProgressPointer FileProviderExtension::create_item(fileprovider::ItemPointer item_template,
                                                                 fileprovider::ItemFields,
                                                                 std::optional<std::filesystem::path> contents,
                                                                 fileprovider::CreateItemOptions,
                                                                 const fileprovider::Request&,
                                                                 fileprovider::ChangeCompletion completion) {
    // Exactly the folder type: a package, which only conforms to it, is a file.
    const auto type = item_template->content_type();
    // A template without a content type counts as a file.
    const bool folder = type && *type == UTType::folder();
    // The template is moved into the job here, so anything read from it on the calling thread,
    // like the type above, must be read before this statement.
    return background(foundation::Progress::with_total_unit_count(1), [connection = connection_, folder,
                                                                       item_template = std::move(item_template),
                                                                       contents = std::move(contents),
                                                                       completion = std::move(completion)] {
        const std::string parent = item_template->parent_item_identifier();
        const std::string name = item_template->filename();
        // No contents means no source path, which is passed on as such and is not an error; a new
        // folder can come this way.
        const std::optional<std::string> src =
            contents ? std::optional<std::string>(foundation::plain_path(*contents)) : std::nullopt;
        std::optional<Item> made;
        try {
            made = connection->run([&](DriveSync& engine) { return engine.create(parent, name, folder, src); });
        } catch (...) {
            completion(nullptr, 0, false, ns_error(std::current_exception()));
            return;
        }
        // None: a name that stays on this computer only; the Finder keeps its item.
        completion(made ? platform_item(*made) : item_template, 0, false, std::nullopt);
    });
}

fileprovider::ProgressPointer FileProviderExtension::modify_item(fileprovider::ItemPointer item,
                                                                 fileprovider::ItemVersion base_version,
                                                                 fileprovider::ItemFields changed_fields,
                                                                 std::optional<std::filesystem::path> contents,
                                                                 fileprovider::ModifyItemOptions,
                                                                 const fileprovider::Request&,
                                                                 fileprovider::ChangeCompletion completion) {
    // The version is decoded and the manager looked up on the calling thread; the job gets the
    // finished values and needs nothing from the extension itself.
    auto base = version_text(base_version.content_version);
    auto manager = fileprovider::Manager::for_domain(connection_->domain());
    // The two flags are independent. A change of FILENAME and CONTENTS with a file sets both, so
    // the job renames and then saves. CONTENTS without a file sets neither, and the job answers
    // with the item it was given without calling the engine.
    const bool moves = (changed_fields & (fileprovider::item_fields::FILENAME |
                                          fileprovider::item_fields::PARENT_ITEM_IDENTIFIER)) != 0;
    // A contents flag without a file is no content change.
    const bool saves = (changed_fields & fileprovider::item_fields::CONTENTS) != 0 && contents.has_value();
    return background(
        foundation::Progress::with_total_unit_count(1),
        [connection = connection_, item = std::move(item), base = std::move(base), manager = std::move(manager), moves,
         saves, contents = std::move(contents), completion = std::move(completion)] {
            const std::string id = item->item_identifier();
            std::optional<Item> moved;
            if (moves) {
                const std::string parent = item->parent_item_identifier();
                const std::string name = item->filename();
                try {
                    // The rename or move comes before any save, and its failure ends the job, so
                    // no contents are uploaded for a change that is reported as failed here. Name
                    // and parent are both passed even if just one of them changed.
                    moved = connection->run([&](DriveSync& engine) { return engine.rename_or_move(id, parent, name); });
                } catch (...) {
                    completion(nullptr, 0, false, ns_error(std::current_exception()));
                    return;
                }
            }
            if (!saves) {
                // With a move the answer is the engine's item, which may differ from the request;
                // without one the framework gets its own item back.
                completion(moved ? platform_item(*moved) : item, 0, false, std::nullopt);
                return;
            }
            // Reading contents without a check is valid here because saves is true only when there
            // is a file.
            const std::string src = foundation::plain_path(*contents);
            // Fixed before the engine call, so a second attempt after a session renewal uses the
            // same label as the first.
            const std::string when = when_now();
            std::optional<Saved> saved;
            try {
                saved = connection->run([&](DriveSync& engine) { return engine.save(id, base, src, when); });
            } catch (...) {
                completion(nullptr, 0, false, ns_error(std::current_exception()));
                return;
            }
            // Where the Drive keeps something other than what the Finder did,
            // the working set is signalled before the answer.
            // Kept as a copy: the item answered is theirs, whose content the
            // system doesn't hold, so it is asked to fetch it.
            const Item* answer = nullptr;
            // The answer pointer refers into saved, which must stay alive and unchanged until
            // platform_item has copied the item below.
            bool fetch_content = false;
            // Updated: the saved item is answered, with no signal and no fetch. AsCopy: signal,
            // the other side's item, fetch. Anything else is taken to be Recreated: signal, the
            // new item, no fetch. A further alternative added to Saved needs its own branch, since
            // std::get would throw outside the try blocks and the handler would get no answer.
            if (const auto* updated = std::get_if<Saved::Updated>(&saved->value)) {
                answer = &updated->item;
            } else if (const auto* copy = std::get_if<Saved::AsCopy>(&saved->value)) {
                signal_working_set(manager);
                answer = &copy->theirs;
                fetch_content = true;
            } else {
                signal_working_set(manager);
                answer = &std::get<Saved::Recreated>(saved->value).item;
            }
            completion(platform_item(*answer), 0, fetch_content, std::nullopt);
        });
}

fileprovider::ProgressPointer FileProviderExtension::delete_item(const fileprovider::ItemIdentifier& identifier,
                                                                 fileprovider::ItemVersion base_version,
                                                                 fileprovider::DeleteItemOptions,
                                                                 const fileprovider::Request&,
                                                                 fileprovider::DeleteCompletion completion) {
    auto base = version_text(base_version.content_version);
    auto manager = fileprovider::Manager::for_domain(connection_->domain());
    return background(foundation::Progress::with_total_unit_count(1),
                      [connection = connection_, id = identifier, base = std::move(base), manager = std::move(manager),
                       completion = std::move(completion)] {
                          std::optional<Deleted> deleted;
                          try {
                              deleted = connection->run([&](DriveSync& engine) { return engine.delete_(id, base); });
                          } catch (...) {
                              completion(ns_error(std::current_exception()));
                              return;
                          }
                          // Trashed is the one outcome that counts as a deletion, and it is
                          // answered without an error.
                          if (std::holds_alternative<Deleted::Trashed>(deleted->value)) {
                              completion(std::nullopt);
                              return;
                          }
                          // The engine call returned normally but did not trash the item, so the
                          // framework is told that the deletion could not be synchronized. The
                          // working set is signalled first, as in modify_item.
                          signal_working_set(manager);
                          completion(fileprovider::make_error(fileprovider::ErrorCode::cannot_synchronize));
                      });
}

tl::expected<std::shared_ptr<fileprovider::Enumerator>, foundation::Error> FileProviderExtension::enumerator(
    const fileprovider::ItemIdentifier& container, const fileprovider::Request&) {
    // Every enumerator gets the extension's own connection, so listings and item requests for the
    // domain share one engine and one session. The container is not checked here; an unknown one
    // shows up as an error when it is listed.
    return std::make_shared<Enumerator>(container, connection_);
}

// The factory makes a new extension on each call, and with it a separate connection and engine.
void register_principal_class() {
    fileprovider::PrincipalClassRegistry::register_class(
        std::string(FileProviderExtension::RUNTIME_NAME),
        [](const fileprovider::Domain& domain) { return std::make_shared<FileProviderExtension>(domain); });
}

namespace {
// Registered when the library is loaded, as the runtime would know the class.
[[maybe_unused]] const bool REGISTERED = (register_principal_class(), true);
}  // namespace

}  // namespace korvane_drive
