// NV12 to JPEG (interface stage).
#include "JPEGEncoder.h"

#include "LoggerTool.h"

JPEGEncoder::JPEGEncoder() : JPEGEncoder(kDefaultWidth, kDefaultHeight) {}
JPEGEncoder::JPEGEncoder(unsigned width, unsigned height)
    : mWidth(width), mHeight(height), mLogger(std::make_unique<LoggerTool>())
{
    mLogger->SetLogger("JPEGEncoder");
}
JPEGEncoder::~JPEGEncoder() = default;
void JPEGEncoder::SetSourceSize(unsigned width, unsigned height) { mWidth = width; mHeight = height; }
bool JPEGEncoder::NV12ToARGB(unsigned char*, unsigned char*, unsigned char**, unsigned, unsigned) { return false; }
bool JPEGEncoder::EncodeToJpeg(unsigned char**, unsigned char*, int*, unsigned, unsigned) { return false; }
