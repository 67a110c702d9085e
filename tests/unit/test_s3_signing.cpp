#include <gtest/gtest.h>

#include "s3/s3_xml.h"
#include "s3/sigv4.h"

namespace vouchctl::platform::s3 {
namespace {

// The examples of the S3 Signature Version 4 documentation (examplebucket, 24 May 2013).
TEST(SigV4Test, DocumentedExamples) {
  AWSCredentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  const std::time_t may24 = 1369353600;
  struct Case {
    SigningRequest request;
    std::string signedNames, signature;
  } cases[] = {
      {{"GET",
        "examplebucket.s3.amazonaws.com",
        "/test.txt",
        {},
        {{"Range", "bytes=0-9"}},
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {{"PUT",
        "examplebucket.s3.amazonaws.com",
        "/" + uriEncode("test$file.text", Slash::kept),
        {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
  };
  for (const auto& c : cases) {
    auto headers = signedHeaders(c.request, credentials, "us-east-1", may24);
    ASSERT_EQ(headers.back().first, "authorization");
    EXPECT_EQ(headers.back().second,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  c.signedNames + ", Signature=" + c.signature);
  }
}

TEST(SigV4Test, SessionTokenIsSigned) {
  AWSCredentials credentials{"ASIAEXAMPLE", "secret", "the-token"};
  SigningRequest request{"POST", "127.0.0.1:9000", "/bucket/key", {{"uploads", ""}}, {}, std::string(64, '0')};
  auto headers = signedHeaders(request, credentials, "us-west-2", 1369353600);
  bool token = false;
  for (const auto& [name, value] : headers)
    if (name == "x-amz-security-token")
      token = value == "the-token";
  EXPECT_TRUE(token);
  EXPECT_NE(headers.back().second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos);
}

TEST(SigV4Test, EncodingOfPathsAndQueries) {
  EXPECT_EQ(uriEncode("TEAM/a b+c'~é.zip", Slash::kept), "TEAM/a%20b%2Bc%27~%C3%A9.zip");
  EXPECT_EQ(uriEncode("a/b", Slash::encoded), "a%2Fb");
  EXPECT_EQ(canonicalQueryString({{"uploadId", "x/y="}, {"partNumber", "2"}}), "partNumber=2&uploadId=x%2Fy%3D");
  EXPECT_EQ(canonicalQueryString({{"uploads", ""}}), "uploads=");
}

TEST(S3XmlTest, ErrorAndMultipartReplies) {
  auto error = parseXmlReply("<?xml version=\"1.0\"?><Error><Code>BadDigest</Code><Message>No &amp; match</Message>"
                             "<RequestId>R1</RequestId></Error>");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rootName, "Error");
  EXPECT_EQ(error->field("Code"), "BadDigest");
  EXPECT_EQ(error->field("Message"), "No & match");
  auto created = parseXmlReply(
      "<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket>"
      "<Key>k</Key><UploadId>abc</UploadId></InitiateMultipartUploadResult>");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->rootName, "InitiateMultipartUploadResult");
  EXPECT_EQ(created->field("UploadId"), "abc");
  EXPECT_FALSE(parseXmlReply("not xml"));
  EXPECT_FALSE(parseXmlReply(""));
}

}  // namespace
}  // namespace vouchctl::platform::s3
