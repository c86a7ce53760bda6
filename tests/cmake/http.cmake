murvo_test(http_client_test http_client_test.cc)
murvo_test(telegram_test telegram_test.cc)
