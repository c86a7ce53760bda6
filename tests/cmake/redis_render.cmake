murvo_test(redis_client_test redis_client_test.cc)

murvo_test(text_render_test text_render_test.cc)
