// keygen, and the signing half of publish.

#include "tools/release-tool/Signing.hpp"

#include "tools/release-tool/Command.hpp"
#include "tools/release-tool/InfoFile.hpp"

#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/FileManager.hpp"
#include "support/ServiceExtension.hpp"
#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

// The file name keygen gives the private key; LoadPrivateKey's error also cites it.
const fs::path kPrivateKeyName = "release-key";
// Caps every key file read, so a path to some large file is refused instead of loaded.
constexpr std::uintmax_t kKeyFileLimit = 64 * 1024;

// These deleters let unique_ptr free each OpenSSL object on every early return.
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

bool ReadText(const fs::path& path, std::string& text, std::string& error)
{
    if (!FileManager::ReadSmallFile(path, kKeyFileLimit, text)) {
        error = "cannot read " + path.string() + " (missing, not a file, or too large for a key file)";
        return false;
    }
    return true;
}

bool LoadPrivateKey(const fs::path& path, SigningKey& key, std::string& error)
{
    std::string text;
    if (!ReadText(path, text, error)) {
        return false;
    }
    // The BIO reads text's bytes in place, so text must outlive bio; both are locals of this call.
    const std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // No password callback is given, so an encrypted PEM key fails here and is reported as not a
    // private key.
    EVP_PKEY* loaded = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (loaded == nullptr) {
        error = path.string() + " is not a private key (release-tool keygen writes one as " +
                kPrivateKeyName.string() + ")";
        return false;
    }
    // Ownership is taken before the type check so the loaded key is freed on the refusal paths
    // below too.
    key.privateKey.reset(loaded, EVP_PKEY_free);
    // length goes in as the buffer size and comes out as the bytes written; anything but the exact
    // Ed25519 raw key size is refused.
    std::size_t length = key.publicKey.size();
    if (EVP_PKEY_get_base_id(loaded) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(loaded, key.publicKey.data(), &length) != 1 ||
        length != key.publicKey.size()) {
        error = path.string() + " is not an Ed25519 key: releases are signed with Ed25519 only";
        return false;
    }
    return true;
}

bool Sign(const SigningKey& key, const std::string& part, ReleaseSignatureBytes& signature)
{
    const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    std::size_t length = signature.size();
    // Ed25519 needs the one-shot EVP_DigestSign with no digest named; part is signed byte for
    // byte, and a signature of any other length counts as failure.
    return context &&
           EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.privateKey.get()) == 1 &&
           EVP_DigestSign(context.get(), signature.data(), &length,
                          reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1 &&
           length == signature.size();
}

// Creates path with these bytes, durable on return, never replacing anything already there.
bool WriteNewFile(const fs::path& path, const std::string& bytes, FileManager::Access access,
                  std::string& error)
{
    FileManager& files = FileManager::GetInstance();
    FileManager::FileHandle file = files.CreateNewFile(path, access);
    if (!file) {
        error = "cannot create " + path.string() + ": " + LastErrorText();
        return false;
    }
    // The sync runs only after a full write. The file is closed on every path before an error is
    // returned.
    const bool written = files.WriteAll(*file, bytes.data(), static_cast<int64_t>(bytes.size()));
    const bool synced = written && files.SyncFile(*file);
    files.CloseFile(file);
    if (!written || !synced) {
        error = "cannot write " + path.string();
        return false;
    }
    return true;
}

} // namespace

std::optional<std::uint64_t> PublishedSequence(const fs::path& folder)
{
    // A missing or unreadable signature file leaves document empty, which ends in nullopt.
    std::string document;
    (void)FileManager::ReadSmallFile(folder / kReleaseSignatureName, kReleaseSignatureLimit, document);
    std::istringstream in(document);
    std::string line;
    std::getline(in, line); // the header
    std::uint64_t sequence = 0;
    // Nine is the length of "sequence ": a second line "sequence 42" gives 42. A malformed second
    // line also gives nullopt.
    if (std::getline(in, line) && line.compare(0, 9, "sequence ") == 0 &&
        ParseReleaseSequence(std::string_view(line).substr(9), sequence)) {
        return sequence;
    }
    return std::nullopt;
}

OptionTaken TakeSigningOption(const std::vector<std::string>& arguments, std::size_t& index,
                              ReleaseSigning& signing)
{
    // On options that take a value, index is moved onto the value, so the caller's next step goes
    // past both.
    const std::string& option = arguments[index];
    if (option == "--sign-without-downloads") {
        signing.withoutDownloads = true;
        return OptionTaken::Yes;
    }
    // No leaves the argument to the caller's other option parsers.
    if (option != "--sign" && option != "--sequence" && option != "--next-key") {
        return OptionTaken::No;
    }
    if (index + 1 >= arguments.size()) {
        ReportError("publish: " + option + " needs a value (see release-tool publish --help)");
        return OptionTaken::Refused;
    }
    const std::string& value = arguments[++index];
    std::string error;
    if (option == "--sign") {
        SigningKey key;
        if (!LoadPrivateKey(value, key, error)) {
            ReportError("publish: --sign " + error);
            return OptionTaken::Refused;
        }
        // Keys are compared by raw public key, so one key loaded from two different files is still
        // refused.
        const bool repeated =
            std::any_of(signing.keys.begin(), signing.keys.end(),
                        [&](const SigningKey& other) { return other.publicKey == key.publicKey; });
        if (repeated) {
            ReportError("publish: --sign " + value + " is the same key as an earlier --sign");
            return OptionTaken::Refused;
        }
        signing.keys.push_back(std::move(key));
    } else if (option == "--sequence") {
        std::uint64_t sequence = 0;
        if (!ParseReleaseSequence(value, sequence)) {
            ReportError("publish: --sequence \"" + value + "\" is not a whole number");
            return OptionTaken::Refused;
        }
        signing.sequence = sequence;
    } else {
        std::string text;
        ReleaseKey key;
        // ReadText sets error when the file cannot be read. Text that does not parse leaves error
        // empty, hence the fallback message.
        if (!ReadText(value, text, error) || !ParseReleaseKeyText(text, key)) {
            ReportError("publish: --next-key " +
                        (error.empty() ? value + " holds no public key (ed25519:...)" : error));
            return OptionTaken::Refused;
        }
        signing.nextKey = key;
    }
    return OptionTaken::Yes;
}

bool CheckSigning(const ReleaseSigning& signing, const std::string& channel, const fs::path& previous)
{
    // The sequence, next key and download choice only shape a signature, so they are refused when
    // no key signs.
    if (signing.keys.empty() && (signing.sequence || signing.nextKey || signing.withoutDownloads)) {
        ReportError("publish: --sequence, --next-key and --sign-without-downloads only go with --sign");
        return false;
    }
    std::optional<std::uint64_t> published;
    // An empty previous means the channel has no current release, and there is no sequence to stay
    // above.
    if (!previous.empty()) {
        published = PublishedSequence(previous);
    }
    // An equal sequence passes here. WriteReleaseSignature refuses it later only if the newly
    // signed part differs from the published one.
    if (signing.sequence && published && *signing.sequence < *published) {
        ReportError("publish: --sequence " + std::to_string(*signing.sequence) + " is lower than " +
                    std::to_string(*published) + ", the sequence of channel " + channel +
                    "'s current release: launchers that took it would refuse this one");
        return false;
    }
    return true;
}

bool WriteReleaseSignature(const fs::path& folder, const ReleaseSigning& signing,
                           const SignatureContext& context,
                           const std::map<std::string, std::string>& downloads,
                           std::optional<std::uint64_t>& sequence, std::string& summary)
{
    // Cleared first so that an unsigned publish, or any failure, reports no sequence.
    sequence.reset();
    if (signing.keys.empty()) {
        return true;
    }
    std::optional<std::uint64_t> published;
    if (!context.previous.empty()) {
        published = PublishedSequence(context.previous);
    }
    // What the channel's current release signed: the same release may be signed again under its
    // number (by another key), another one may not.
    std::string publishedDocument;
    if (!context.previous.empty()) {
        (void)FileManager::ReadSmallFile(context.previous / kReleaseSignatureName, kReleaseSignatureLimit,
                                         publishedDocument);
    }
    // Keeps everything up to and including the newline before the first signature line. When none
    // is found, npos + 1 wraps to 0 and the part is empty, which no composed part equals.
    const std::string publishedPart = publishedDocument.substr(0, publishedDocument.find("\nsignature ") + 1);

    SignedRelease release;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // A clock set back, or two publishes within a second, must still give a higher number.
    release.sequence = signing.sequence.value_or(published && now <= *published ? *published + 1 : now);
    // Live's releases keep the form that launchers from before channels read.
    if (context.channel != kLiveChannel) {
        release.channel = context.channel;
        release.liveSequence = context.liveSequence;
    }
    // Without the download lines the document reads as launchers before them read it: the one
    // release that brings such launchers a launcher that knows them.
    if (!signing.withoutDownloads) {
        release.downloads = downloads;
    }
    release.nextKey = signing.nextKey;
    pt::ptree list;
    try {
        ReadInfoFile(folder / kUpdaterFileList, list);
    } catch (const pt::info_parser_error& error) {
        ReportError(std::string("publish: cannot read the list to sign: ") + error.what());
        return false;
    }
    // The server finds a listed name as the launcher's paths do: GBK to UTF-8, "\" between levels.
    std::vector<std::string> names{kUpdaterFileList};
    for (const auto& entry : list) {
        names.push_back(entry.first);
    }
    boost::system::error_code ec;
    for (const std::string& name : names) {
        // A listed name "data\\a.bin" is checked as folder/data/a.bin, while its digest stays
        // keyed by the name as listed.
        std::string utf8 = NarrowToUtf8(name);
        std::replace(utf8.begin(), utf8.end(), '\\', '/');
        const fs::path served = folder / utf8;
        if (!fs::is_regular_file(served, ec)) {
            ReportError("publish: cannot sign " + served.string() +
                        ": the list names it, and it is not there");
            return false;
        }
        release.digests[name] = ComputeFileSha256(served);
    }

    std::string document;
    if (!ComposeSignedPart(release, document)) {
        ReportError("publish: a listed name cannot be signed (it holds a line end)");
        return false;
    }
    const std::string signedPart = document;
    // Signing again under the published sequence is allowed only when the part to sign is
    // byte-identical to what that release signed.
    if (published && release.sequence == *published && signedPart != publishedPart) {
        ReportError("publish: --sequence " + std::to_string(release.sequence) +
                    " is the sequence of the release published there for channel " + context.channel +
                    ", which signed other files: launchers that took it would refuse this one; publish again "
                    "with a higher sequence");
        return false;
    }
    // Each key signs the same signedPart, and lines are appended to document only, so no signature
    // covers another.
    for (const SigningKey& key : signing.keys) {
        ReleaseSignatureBytes signature;
        if (!Sign(key, signedPart, signature)) {
            ReportError("publish: signing failed");
            return false;
        }
        document += SignatureLine(key.publicKey, signature);
    }

    std::string error;
    // WriteNewFile refuses to replace an existing signature file.
    if (!WriteNewFile(folder / kReleaseSignatureName, document, FileManager::Access::Everyone, error)) {
        ReportError("publish: " + error);
        return false;
    }
    // sequence is set only once the file is written, so callers see one only for a signature that
    // exists.
    sequence = release.sequence;
    summary =
        "  signed: sequence " + std::to_string(release.sequence) + ", " +
        std::to_string(release.digests.size()) + " file(s) and " + std::to_string(release.downloads.size()) +
        " download(s), by " + std::to_string(signing.keys.size()) + " key(s)" +
        (release.nextKey ? ", announcing the next key" : "") +
        (release.channel.empty() ? "" : ", live's sequence " + std::to_string(release.liveSequence)) + "\n";
    return true;
}

int RunKeygen(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1) {
        return ReportUsage("keygen");
    }
    const fs::path dir = arguments[0];
    const fs::path privatePath = dir / kPrivateKeyName;
    const fs::path publicPath = dir / kReleaseKeyFileName;
    boost::system::error_code ec;
    // symlink_status makes a dangling link count as existing; both paths are checked before
    // anything is created.
    for (const fs::path& path : {privatePath, publicPath}) {
        if (fs::exists(fs::symlink_status(path, ec))) {
            ReportError("keygen: " + path.string() +
                        " exists; a key is never overwritten (releases signed by it would no longer verify)");
            return kExitUsage;
        }
    }
    // An already existing directory is not an error here.
    fs::create_directories(dir, ec);
    if (ec) {
        ReportError("keygen: cannot create " + dir.string() + ": " + ec.message());
        return kExitFailed;
    }

    EVP_PKEY* generated = nullptr;
    const std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &generated) != 1) {
        ReportError("keygen: no key could be made");
        return kExitFailed;
    }
    // From here the generated key is freed on every return.
    const std::shared_ptr<EVP_PKEY> key(generated, EVP_PKEY_free);
    const std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    ReleaseKey publicKey;
    std::size_t length = publicKey.size();
    char* pem = nullptr;
    // No cipher is given, so the PEM private key is written unencrypted and LoadPrivateKey can
    // read it without a password.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1) {
        ReportError("keygen: the key could not be written out");
        return kExitFailed;
    }
    // pem points into the BIO's own memory, which is not null-terminated, so the returned length
    // bounds the copy, and it is valid only while bio lives.
    const long pemLength = BIO_get_mem_data(bio.get(), &pem);
    std::string error;
    // The private key is written first and readable by its owner only. The public key is not
    // attempted if that write fails.
    if (!WriteNewFile(privatePath, std::string(pem, static_cast<std::size_t>(pemLength)),
                      FileManager::Access::OwnerOnly, error) ||
        !WriteNewFile(publicPath, ReleaseKeyText(publicKey) + "\n", FileManager::Access::Everyone, error)) {
        ReportError("keygen: " + error);
        return kExitFailed;
    }
    std::cout << "private key: " << privatePath.string()
              << " (readable by you only; keep it off the servers)\n"
              << "public key:  " << publicPath.string() << "\n"
              << "  " << ReleaseKeyText(publicKey) << "\n";
    return kExitOk;
}
