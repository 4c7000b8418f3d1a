/* platform/smtp/bench/mime_roundtrip_baseline.c - plain GMime and zlib, as a benchmark's limit
 *
 * See the header. Kept in C and free of our own layers on purpose: it is the yardstick
 * the gateway's time is divided by, so it does only what the job cannot avoid.
 */

#include "platform/smtp/bench/mime_roundtrip_baseline.h"

#include <gmime/gmime.h>
#include <zlib.h>

#include <stdlib.h>
#include <string.h>

enum {
  kFailParse = -1,
  kFailNoPart = -2,
  kFailDecode = -3,
  kFailCode = -4,
  kFailWrite = -5,
  kFailNotZip = -6,
  kFailDiffers = -100
};

void mimeBaselineInit(void) {
  static int done = 0;
  if (!done) {
    g_mime_init();
    done = 1;
  }
}

static GMimeObject* firstNamedPart(GMimeObject* object) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      GMimeObject* found = firstNamedPart(g_mime_multipart_get_part(multipart, i));
      if (found)
        return found;
    }
    return NULL;
  }
  if (GMIME_IS_PART(object) && g_mime_part_get_filename(GMIME_PART(object)))
    return object;
  return NULL;
}

/* Raw Deflate of `size` bytes into a new buffer (*out, *outSize), with the CRC-32 a ZIP
 * member carries. */
static int deflateRaw(const unsigned char* in, size_t size, int level, unsigned char** out,
                      size_t* outSize) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return kFailCode;
  uLong bound = deflateBound(&z, (uLong)size);
  *out = malloc(bound);
  if (!*out) {
    deflateEnd(&z);
    return kFailCode;
  }
  z.next_in = (Bytef*)in;
  z.avail_in = (uInt)size;
  z.next_out = *out;
  z.avail_out = (uInt)bound;
  int rc = deflate(&z, Z_FINISH);
  *outSize = z.total_out;
  deflateEnd(&z);
  /* A ZIP member carries the data's CRC-32: a writer computes it too. */
  volatile uLong crc = crc32(crc32(0L, Z_NULL, 0), in, (uInt)size);
  (void)crc;
  return rc == Z_STREAM_END ? 0 : kFailCode;
}

/* Raw Inflate of `size` bytes into a new buffer that grows as needed. */
static int inflateRaw(const unsigned char* in, size_t size, unsigned char** out,
                      size_t* outSize) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
    return kFailCode;
  size_t capacity = size * 4 + 4096;
  *out = malloc(capacity);
  int rc = Z_OK;
  z.next_in = (Bytef*)in;
  z.avail_in = (uInt)size;
  while (*out) {
    z.next_out = *out + z.total_out;
    z.avail_out = (uInt)(capacity - z.total_out);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK)
      break;
    if (z.avail_out != 0) { /* all input taken and no end of stream */
      rc = Z_DATA_ERROR;
      break;
    }
    capacity *= 2;
    unsigned char* grown = realloc(*out, capacity);
    if (!grown) {
      free(*out);
      *out = NULL;
    } else {
      *out = grown;
    }
  }
  *outSize = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END)
    return kFailCode;
  /* A reader checks the member's CRC-32. */
  volatile uLong crc = crc32(crc32(0L, Z_NULL, 0), *out, (uInt)*outSize);
  (void)crc;
  return 0;
}

static unsigned readU16(const unsigned char* p) { return (unsigned)p[0] | (unsigned)p[1] << 8; }

/* Inflates the first member of the ZIP archive in `zip`, found by its local header. */
static int inflateFirstMember(const unsigned char* zip, size_t size, unsigned char** out,
                              size_t* outSize) {
  if (size < 30 || memcmp(zip, "PK\3\4", 4) != 0 || readU16(zip + 8) != 8)
    return kFailNotZip;
  size_t start = 30 + readU16(zip + 26) + readU16(zip + 28);
  if (start > size)
    return kFailNotZip;
  return inflateRaw(zip + start, size - start, out, outSize);
}

int mimeBaselineRoundTrip(const unsigned char* message, size_t size, int work, int level,
                          size_t* coded, size_t* written, const unsigned char* expected,
                          size_t expectedSize, int check) {
  int result = 0;
  GMimeStream* in = g_mime_stream_mem_new_with_buffer((const char*)message, size);
  GMimeParser* parser = g_mime_parser_new_with_stream(in);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* parsed = g_mime_parser_construct_message(parser, NULL);
  g_object_unref(parser);
  g_object_unref(in);
  if (!parsed)
    return kFailParse;

  GMimeObject* part = firstNamedPart(g_mime_message_get_mime_part(parsed));
  GMimeDataWrapper* content = part ? g_mime_part_get_content(GMIME_PART(part)) : NULL;
  GMimeStream* decoded = g_mime_stream_mem_new();
  unsigned char* coding = NULL;
  size_t codedSize = 0;
  if (!content) {
    result = kFailNoPart;
  } else if (g_mime_data_wrapper_write_to_stream(content, decoded) < 0) {
    result = kFailDecode;
  } else {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded));
    result = work == kMimeBaselineDeflate
                 ? deflateRaw(bytes->data, bytes->len, level, &coding, &codedSize)
                 : inflateFirstMember(bytes->data, bytes->len, &coding, &codedSize);
  }
  if (result == 0 && check) {
    unsigned char* back = NULL;
    size_t backSize = 0;
    if (work == kMimeBaselineDeflate)
      result = inflateRaw(coding, codedSize, &back, &backSize);
    else {
      back = coding;
      backSize = codedSize;
    }
    if (result == 0 && (backSize != expectedSize || memcmp(back, expected, backSize) != 0))
      result = kFailDiffers;
    if (back != coding)
      free(back);
  }
  free(coding);
  g_object_unref(decoded);
  *coded = codedSize;

  if (result == 0) {
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GMimeStream* out = g_mime_stream_mem_new();
    if (g_mime_object_write_to_stream(GMIME_OBJECT(parsed), options, out) < 0)
      result = kFailWrite;
    else
      *written = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out))->len;
    g_object_unref(out);
    g_mime_format_options_free(options);
  }
  g_object_unref(parsed);
  return result;
}
