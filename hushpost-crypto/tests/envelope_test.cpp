// Sealed envelopes: NIST vectors laid out as envelopes, damage and AAD binding.
#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>

#include "hushpost/envelope.hpp"
#include "hushpost/password_key.hpp"
#include "hushpost/random.hpp"
#include "vectors.hpp"

namespace hushpost::crypto {
namespace {

using test::from_hex;

// Checks AES-256-GCM envelopes, laid out as a 12-byte nonce, the ciphertext and a 16-byte tag.
// They are sealed and opened through calls that take a key and AAD directly, through PasswordKey
// methods that supply the AAD for their kind of item, and through an opener fed piece by piece.
// Outside vectors and a separate EVP computation pin the format; other tests hold these routes
// against each other and expect exact error texts. Test keys come from a small seed, byte i being
// seed + i * 13 modulo 256, so a failure repeats with the same key.
PasswordKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, PasswordKey::SIZE> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(seed + i * 13);
  return PasswordKey::from_bytes(raw);
}

// The argument order is the envelope layout: nonce, ciphertext, tag.
Bytes concat(ByteView a, ByteView b, ByteView c) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Copies an opened check into ordinary Bytes so that it fits the same result table as chunks and
// metadata. An error passes through unchanged.
Result<Bytes> check_bytes(const Result<SecretBytes>& check) {
  if (!check) return tl::unexpected(check.error());
  return Bytes(check->view().begin(), check->view().end());
}

struct GcmCase {
  std::string name;
  Bytes key, iv, aad, plaintext, ciphertext, tag;
};

std::vector<GcmCase> nist_cases() {
  std::vector<GcmCase> cases;
  for (const auto& f : test::read_cases("aes256gcm.txt")) {
    // Columns are taken by position, so they must follow the field order of GcmCase. at() throws
    // on a row that is too short, which fails the test instead of reading past the end.
    cases.push_back({f.at(0), from_hex(f.at(1)), from_hex(f.at(2)), from_hex(f.at(3)),
                     from_hex(f.at(4)), from_hex(f.at(5)), from_hex(f.at(6))});
  }
  return cases;
}

// AES-256-GCM with an explicit nonce, written straight against EVP: what any standard
// implementation produces, laid out as an envelope.
Bytes reference_envelope(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  Bytes ciphertext(plaintext.size());
  Bytes tag(TAG_LEN);
  int len = 0;
  // No nonce length is set, so GCM's default of 12 bytes applies and exactly that many are read
  // from the pointer.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
  // A null output pointer makes EVP take the input as AAD. This must come before any plaintext is
  // fed.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), ciphertext.data(), &len, plaintext.data(),
                              static_cast<int>(plaintext.size())),
            1);
  // GCM has no padding, so the final call writes no bytes and the tag buffer merely serves as a
  // valid pointer. The tag can be fetched only after this call.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), tag.data(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
  return concat(nonce, ciphertext, tag);
}

TEST(Envelope, OpensNistVectorsLaidOutAsEnvelopes) {
  const auto cases = nist_cases();
  // Without a minimum count, an empty vector file would let the loop pass without checking
  // anything.
  ASSERT_GE(cases.size(), 4U);
  for (const GcmCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes envelope = concat(c.iv, c.ciphertext, c.tag);
    const Result<Bytes> opened = open_with_aad(c.key, c.aad, envelope);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, c.plaintext);
    // The same envelope under another AAD is refused.
    Bytes other_aad = c.aad;
    // Appending a byte changes the AAD even when it is empty, where there would be no bit to flip.
    other_aad.push_back(0);
    EXPECT_EQ(open_with_aad(c.key, other_aad, envelope).error(), "decryption failed");
  }
}

TEST(Envelope, SealsWhatAStandardImplementationProducesForItsNonce) {
  for (const GcmCase& c : nist_cases()) {
    SCOPED_TRACE(c.name);
    const Result<Bytes> sealed = seal_with_aad(c.key, c.aad, c.plaintext);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    ASSERT_EQ(sealed->size(), c.plaintext.size() + ENVELOPE_OVERHEAD);
    // Sealing picks its own nonce, so the result cannot be compared with the vector's ciphertext.
    // The nonce is read back from the envelope and given to the reference, which must then agree
    // on every byte.
    const ByteView nonce = ByteView(*sealed).first(NONCE_LEN);
    EXPECT_EQ(*sealed, reference_envelope(c.key, nonce, c.aad, c.plaintext));
    EXPECT_EQ(open_with_aad(c.key, c.aad, *sealed), c.plaintext);
  }
}

// With no plaintext, only the 12-byte nonce and the 16-byte tag remain: 12 + 0 + 16 = 28. The tag
// still authenticates the AAD.
TEST(Envelope, EmptyPlaintextIsA28ByteEnvelope) {
  const PasswordKey key = key_of(1);
  const Result<Bytes> sealed = key.encrypt_metadata({});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 28U);
  const Result<Bytes> opened = key.decrypt_metadata(*sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(Envelope, TwoSealsDifferAndBothOpen) {
  const PasswordKey key = key_of(2);
  const ByteView text = as_bytes("same plaintext");
  const Bytes a = *key.encrypt_chunk("drop", 0, text);
  const Bytes b = *key.encrypt_chunk("drop", 0, text);
  EXPECT_NE(a, b);
  // The nonces are compared directly because they are what must not repeat: two GCM messages under
  // one key and nonce reveal the XOR of their plaintexts and make forgery possible.
  EXPECT_FALSE(std::ranges::equal(ByteView(a).first(NONCE_LEN), ByteView(b).first(NONCE_LEN)));
  EXPECT_EQ(key.decrypt_chunk("drop", 0, a), Bytes(text.begin(), text.end()));
  EXPECT_EQ(key.decrypt_chunk("drop", 0, b), Bytes(text.begin(), text.end()));
}

TEST(Envelope, FullChunkLayout) {
  const PasswordKey key = key_of(3);
  Bytes chunk(std::size_t{32} << 20);
  // Marks the start of each 4096-byte block with its block number modulo 256, so offset 4096 holds
  // 1 and offset 8192 holds 2. Neighbouring blocks that were swapped or lost would show up.
  for (std::size_t i = 0; i < chunk.size(); i += 4096)
    chunk[i] = static_cast<std::uint8_t>(i >> 12);
  const Result<Bytes> sealed = key.encrypt_chunk("k", 1, chunk);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), chunk.size() + 28);
  const Result<Bytes> opened = key.decrypt_chunk("k", 1, *sealed);
  ASSERT_TRUE(opened.has_value());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing buffer contents.
  EXPECT_TRUE(*opened == chunk);
}

// Every single-bit change of nonce, ciphertext or tag, every cut and any extra byte is
// refused, and nothing of the plaintext comes back.
TEST(Envelope, RefusesEveryBitFlipAndEveryTruncation) {
  const PasswordKey key = key_of(4);
  const Bytes envelope = *key.encrypt_chunk("dk", 9, as_bytes("a short chunk body"));
  // The undamaged envelope must open first, or the refusals below could have another cause.
  ASSERT_TRUE(key.decrypt_chunk("dk", 9, envelope).has_value());
  for (std::size_t bit = 0; bit < envelope.size() * 8; ++bit) {
    Bytes damaged = envelope;
    // Bit 13, for example, is in byte 13 / 8 = 1 under the mask 1 << 5 = 0x20.
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    const Result<Bytes> opened = key.decrypt_chunk("dk", 9, damaged);
    ASSERT_FALSE(opened.has_value()) << "bit " << bit;
    ASSERT_EQ(opened.error(), "decryption failed") << "bit " << bit;
  }
  for (std::size_t len = 0; len < envelope.size(); ++len) {
    const Result<Bytes> opened = key.decrypt_chunk("dk", 9, ByteView(envelope).first(len));
    ASSERT_FALSE(opened.has_value()) << "length " << len;
    // Below 28 bytes there is no room for a nonce and a tag. The 18-byte body makes a 46-byte
    // envelope, so cuts of 28 to 45 bytes get past the length check, and their last 16 bytes then
    // fail as a tag.
    ASSERT_EQ(opened.error(), len < 28 ? "ciphertext too small" : "decryption failed")
        << "length " << len;
  }
  for (int extra : {0x00, 0xff}) {
    Bytes longer = envelope;
    longer.push_back(static_cast<std::uint8_t>(extra));
    EXPECT_EQ(key.decrypt_chunk("dk", 9, longer).error(), "decryption failed");
  }
}

TEST(Envelope, ShortEnvelopesAreRefusedBeforeTheKey) {
  // A 5-byte key would give "invalid key" on its own, so the expected error shows that the length
  // is checked first.
  const Bytes bad_key(5);
  for (std::size_t len = 0; len < 28; ++len) {
    SCOPED_TRACE(len);
    EXPECT_EQ(open_with_aad(bad_key, {}, Bytes(len)).error(), "ciphertext too small");
  }
  // 28 bytes is just long enough to pass the length check, so these inputs are refused by the tag.
  const Bytes zeros(28);
  EXPECT_EQ(key_of(5).decrypt_metadata(zeros).error(), "decryption failed");
  EXPECT_EQ(key_of(5).decrypt_metadata(*random_bytes(28)).error(), "decryption failed");
}

TEST(Envelope, RefusesKeysThatAreNot32Bytes) {
  // 16 and 24 bytes are valid AES key lengths, but not for AES-256, so they must be refused as
  // well.
  for (std::size_t len : {0, 16, 24, 31, 33, 64}) {
    SCOPED_TRACE(len);
    const Bytes key(len, 7);
    EXPECT_EQ(seal_with_aad(key, {}, as_bytes("x")).error(), "invalid key");
    // 40 bytes is long enough for an envelope, so the key is what gets refused here.
    EXPECT_EQ(open_with_aad(key, {}, Bytes(40)).error(), "invalid key");
  }
}

TEST(Envelope, ChunkAadSpellsDropKeyAndDecimalIndex) {
  // The index is written in decimal without padding, up to the largest 32-bit value. Changing this
  // text would make chunks already sealed under it impossible to open.
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0, "hushpost:chunk:AbC-12_x:0"},
      {7, "hushpost:chunk:AbC-12_x:7"},
      {10, "hushpost:chunk:AbC-12_x:10"},
      {4294967295U, "hushpost:chunk:AbC-12_x:4294967295"},
  };
  for (const auto& [index, aad] : cases) EXPECT_EQ(chunk_aad("AbC-12_x", index), aad);
  EXPECT_EQ(chunk_aad("", 3), "hushpost:chunk::3");
  EXPECT_EQ(METADATA_AAD.size(), 17U);
  EXPECT_EQ(AUTH_CHECK_AAD.size(), 19U);
}

// Each kind of item opens only as itself, under its own labels; verified against the raw
// operation with the labels spelt out.
TEST(Envelope, ItemsAreBoundToTheirKindDropKeyAndIndex) {
  const PasswordKey key = key_of(6);
  const ByteView body = as_bytes("item body");
  const Bytes chunk3 = *key.encrypt_chunk("drop-A", 3, body);
  const Bytes metadata = *key.encrypt_metadata(body);
  const Bytes check = *key.encrypt_auth_check(body);

  // Opening with the labels spelt out proves which AAD each method uses; a round trip through the
  // methods alone would also pass if both sides shared a wrong label.
  EXPECT_TRUE(open_with_aad(key.bytes(), as_bytes("hushpost:chunk:drop-A:3"), chunk3).has_value());
  EXPECT_TRUE(open_with_aad(key.bytes(), as_bytes("hushpost:metadata"), metadata).has_value());
  EXPECT_TRUE(open_with_aad(key.bytes(), as_bytes("hushpost:auth-check"), check).has_value());

  struct Attempt {
    const char* what;
    Result<Bytes> result;
  };
  // The near misses test where the label's parts end. Index 30 begins with the digit 3, and the
  // drop key "drop-A:" gives "hushpost:chunk:drop-A::3", which differs from the right label by one
  // colon.
  const Attempt refused[] = {
      {"chunk 3 as chunk 4", key.decrypt_chunk("drop-A", 4, chunk3)},
      {"chunk 3 as chunk 30", key.decrypt_chunk("drop-A", 30, chunk3)},
      {"chunk 3 under another drop key", key.decrypt_chunk("drop-B", 3, chunk3)},
      {"chunk 3 under a drop key prefix", key.decrypt_chunk("drop-A:", 3, chunk3)},
      {"chunk as metadata", key.decrypt_metadata(chunk3)},
      {"chunk as check", check_bytes(key.decrypt_auth_check(chunk3))},
      {"metadata as check", check_bytes(key.decrypt_auth_check(metadata))},
      {"check as metadata", key.decrypt_metadata(check)},
      {"metadata as chunk", key.decrypt_chunk("drop-A", 3, metadata)},
      {"another key", key_of(7).decrypt_chunk("drop-A", 3, chunk3)},
      {"another key on metadata", key_of(7).decrypt_metadata(metadata)},
  };
  for (const Attempt& a : refused) {
    SCOPED_TRACE(a.what);
    ASSERT_FALSE(a.result.has_value());
    // A wrong label and a wrong key give the same text, so the error does not tell which of them
    // was wrong.
    EXPECT_EQ(a.result.error(), "decryption failed");
  }
}

TEST(Envelope, AuthCheckOpensIntoSecretBytes) {
  const PasswordKey key = key_of(8);
  const Bytes value = *random_bytes(32);
  const Bytes sealed = *key.encrypt_auth_check(value);
  // 32 bytes of value plus 28 of overhead.
  EXPECT_EQ(sealed.size(), 60U);
  const Result<SecretBytes> opened = key.decrypt_auth_check(sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::ranges::equal(opened->view(), value));
}

TEST(Envelope, SealAndOpenIntoAReusedBuffer) {
  const PasswordKey key = key_of(9);
  const ByteView aad = as_bytes("aad");
  Bytes envelope(100 + ENVELOPE_OVERHEAD);
  Bytes plain(100);
  // Later rounds write over the envelope and plaintext of earlier ones, so leftovers must not
  // affect the result.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Bytes input = *random_bytes(100);
    ASSERT_TRUE(seal_with_aad_into(key.bytes(), aad, input, envelope).has_value());
    ASSERT_TRUE(open_with_aad_into(key.bytes(), aad, envelope, plain).has_value());
    EXPECT_EQ(plain, input);
    EXPECT_EQ(open_with_aad(key.bytes(), aad, envelope), input);
  }
  // A failed open leaves no plaintext in the buffer.
  envelope.back() ^= 1;
  EXPECT_EQ(open_with_aad_into(key.bytes(), aad, envelope, plain).error(), "decryption failed");
  // The last round left its plaintext here, so the zeros show that the failed open overwrote all
  // 100 bytes.
  EXPECT_EQ(plain, Bytes(100, 0));

  // The output must fit exactly: 99 bytes is one short for a 100-byte plaintext and also wrong for
  // its 128-byte envelope.
  Bytes wrong(99);
  EXPECT_EQ(seal_with_aad_into(key.bytes(), aad, plain, wrong).error(),
            "output buffer has the wrong size");
  // The envelope still carries the damaged tag, yet the size error is reported, so the buffer is
  // checked before decryption.
  EXPECT_EQ(open_with_aad_into(key.bytes(), aad, envelope, wrong).error(),
            "output buffer has the wrong size");
  // Both sizes are wrong here, and the envelope's own length is reported first.
  EXPECT_EQ(open_with_aad_into(key.bytes(), aad, Bytes(27), wrong).error(), "ciphertext too small");
}

TEST(Envelope, ChunkSealedInPlaceOpensLikeAnyOther) {
  const PasswordKey key = key_of(10);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const Bytes input = *random_bytes(size);
    Bytes envelope(size + ENVELOPE_OVERHEAD);
    // In-place sealing expects the plaintext already at offset 12, with the nonce's space before
    // it and 16 bytes for the tag after it.
    std::copy(input.begin(), input.end(), envelope.begin() + NONCE_LEN);
    ASSERT_TRUE(key.encrypt_chunk_in_place("dk", 7, envelope).has_value());
    EXPECT_EQ(key.decrypt_chunk("dk", 7, envelope), input);
    EXPECT_FALSE(key.decrypt_chunk("dk", 8, envelope).has_value());
    EXPECT_EQ(key.decrypt_chunk("other", 7, envelope).error(), "decryption failed");
  }
  // 27 bytes cannot hold even an empty chunk's nonce and tag.
  Bytes too_short(ENVELOPE_OVERHEAD - 1);
  EXPECT_EQ(key.encrypt_chunk_in_place("dk", 0, too_short).error(),
            "output buffer has the wrong size");
}

// Fed in pieces of `piece` bytes (all at once for 0), then finished.
Result<void> open_in_pieces(const PasswordKey& key, std::uint32_t index, ByteView envelope,
                            std::size_t piece, Bytes& out) {
  // The opener writes its plaintext to out, so out has to outlive it.
  Result<EnvelopeOpener> opener = key.chunk_opener("dk", index, out);
  if (!opener) return tl::unexpected(opener.error());
  // An empty envelope skips the loop, which leaves finish() to refuse it.
  for (std::size_t at = 0; at < envelope.size();) {
    // The last piece may be shorter: 46 bytes in pieces of 7 arrive as six full pieces and one of
    // 4.
    const std::size_t n = piece == 0 ? envelope.size() : std::min(piece, envelope.size() - at);
    if (auto fed = opener->update(envelope.subspan(at, n)); !fed) return fed;
    at += n;
  }
  // The tag can be judged only once all bytes are in, so plaintext in out must not be used before
  // finish() succeeds.
  return opener->finish();
}

// However the bytes arrive (around the nonce and the tag especially), the streamed open
// gives what the whole-envelope open gives, into a buffer that held an earlier chunk.
TEST(Envelope, OpensAsTheBytesArriveWhateverTheSplits) {
  const PasswordKey key = key_of(11);
  // The same buffer serves every combination, so it has to shrink from 300 bytes to 0 at first and
  // later grow to 100000.
  Bytes out = *random_bytes(300);  // an earlier chunk's plaintext
  // Sizes 15, 16 and 17 lie around the AES block size. Among the pieces, 12 ends exactly at the
  // nonce, and 27, 28 and 29 lie around the combined length of nonce and tag.
  for (const std::size_t size : std::vector<std::size_t>{0, 1, 15, 16, 17, 100000}) {
    const Bytes input = *random_bytes(size);
    const Bytes envelope = *key.encrypt_chunk("dk", 3, input);
    for (const std::size_t piece : std::vector<std::size_t>{0, 1, 5, 12, 16, 27, 28, 29, 4096}) {
      SCOPED_TRACE(std::to_string(size) + " in pieces of " + std::to_string(piece));
      const Result<void> opened = open_in_pieces(key, 3, envelope, piece, out);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_TRUE(out == input);
    }
  }
}

// Damage is refused as the whole-envelope open refuses it, and no plaintext is left.
TEST(Envelope, StreamedOpenRefusesWhatTheWholeOpenRefuses) {
  const PasswordKey key = key_of(12);
  const Bytes envelope = *key.encrypt_chunk("dk", 9, as_bytes("a short chunk body"));
  std::vector<std::pair<std::string, Bytes>> damaged;
  // Since 5 and 8 share no factor, steps of 5 still reach every bit position within a byte, with
  // fewer cases than flipping each bit.
  for (std::size_t bit = 0; bit < envelope.size() * 8; bit += 5) {
    Bytes d = envelope;
    d[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    damaged.emplace_back("bit " + std::to_string(bit), d);
  }
  for (std::size_t len = 0; len < envelope.size(); ++len) {
    damaged.emplace_back("length " + std::to_string(len),
                         Bytes(envelope.begin(), envelope.begin() + len));
  }
  Bytes longer = envelope;
  longer.push_back(0);
  damaged.emplace_back("one byte more", longer);
  for (const auto& [name, bytes] : damaged) {
    for (const std::size_t piece : std::vector<std::size_t>{0, 1, 7}) {
      SCOPED_TRACE(name + " in pieces of " + std::to_string(piece));
      Bytes out = *random_bytes(40);
      const Result<void> opened = open_in_pieces(key, 9, bytes, piece, out);
      ASSERT_FALSE(opened.has_value());
      // The expected error comes from the whole-envelope open, so the two routes cannot drift
      // apart in what they report.
      EXPECT_EQ(opened.error(), key.decrypt_chunk("dk", 9, bytes).error());
      // The streamed open empties its buffer on failure, whereas open_with_aad_into keeps the size
      // and leaves zeros.
      EXPECT_TRUE(out.empty());
    }
  }
  Bytes out;
  // An intact envelope under the wrong index is refused too, since the index is part of the AAD.
  EXPECT_EQ(open_in_pieces(key, 8, envelope, 3, out).error(), "decryption failed");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace hushpost::crypto
