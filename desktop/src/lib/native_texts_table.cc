// The native text table: one row of texts per UI language, in key order.
// Invisible characters are written as escapes so that they can be seen:
// Persian uses the zero-width non-joiner U+200C inside compound words.
#include <array>
#include <string_view>

#include "desktop/src/lib/native_texts_table.h"

namespace tamrik {

// A key's position here is the position of its text in each language array: "native.tray.quit" is
// at 3, and kKorean[3] is its Korean text. Adding, removing or moving a key therefore needs the
// same change in all seven arrays, and a new total needs kNativeKeyCount changed. Too many entries
// do not compile, but too few leave empty texts at the end, which NativeText returns as if found.
// A comma lost between two texts joins them and shifts the later ones; long texts use that joining
// on purpose. Keep {version} and {detail} spelled exactly so in every translation.
const std::array<std::string_view, kNativeKeyCount> kNativeKeys = {
    "native.tray.open",
    "native.tray.connect",
    "native.tray.disconnect",
    "native.tray.quit",
    "native.tray.tip_connected",
    "native.tray.tip_disconnected",
    "native.helper.not_installed",
    "native.helper.not_running",
    "native.helper.restarting",
    "native.helper.permission_denied",
    "native.helper.unreachable",
    "native.update.found",
    "native.update.confirm",
    "native.update.caption",
    "native.update.check_failed",
    "native.update.download_failed",
    "native.update.installer_failed",
    "native.storage_error",
    "native.invite_redeem_failed",
    "native.signed_out_helper",
    "native.support_title",
    "native.support_failed",
};

namespace {

// en
constexpr std::
    array<std::string_view, kNativeKeyCount>
        kEnglish =
            {
                "Open Corvane",                                                          // native.tray.open
                "Connect",                                                               // native.tray.connect
                "Disconnect",                                                            // native.tray.disconnect
                "Quit",                                                                  // native.tray.quit
                "Corvane · Connected",                                                   // native.tray.tip_connected
                "Corvane · Not connected",                                               // native.tray.tip_disconnected
                "Please reinstall the app",                                              // native.helper.not_installed
                "The background service isn't running",                                  // native.helper.not_running
                "Restarting the service",                                                // native.helper.restarting
                "The background service belongs to another user. Please log in again.",  // native.helper.permission_denied
                "Can't reach the background service",                                    // native.helper.unreachable
                "Corvane {version} is available.",                                       // native.update.found
                "Download and install it now? Windows will ask for administrator permission, and Corvane will reopen "
                "on its own.",                                       // native.update.confirm
                "Corvane Update",                                    // native.update.caption
                "Can't check for updates. Please try again later.",  // native.update.check_failed
                "Downloading or verifying the update failed. Your current version is unaffected.",  // native.update.download_failed
                "The installer didn't start. Your current version is unaffected.",  // native.update.installer_failed
                "Can't read this computer's account details. Please reopen the app; if it keeps happening, reinstall "
                "it.",                                    // native.storage_error
                "Can't apply the invite code right now",  // native.invite_redeem_failed
                "You're signed out, but the background service still holds the connection credentials. Please restart "
                "the app: {detail}",                                      // native.signed_out_helper
                "Corvane Live Support",                                   // native.support_title
                "Can't open support right now. Please try again later.",  // native.support_failed
};

// zh-Hans
constexpr std::array<std::string_view, kNativeKeyCount> kSimplifiedChinese = {
    "打开 Corvane",                                                                 // native.tray.open
    "连接",                                                                         // native.tray.connect
    "断开",                                                                         // native.tray.disconnect
    "退出",                                                                         // native.tray.quit
    "Corvane · 已连接",                                                             // native.tray.tip_connected
    "Corvane · 未连接",                                                             // native.tray.tip_disconnected
    "请重新安装程序",                                                               // native.helper.not_installed
    "后台服务未运行",                                                               // native.helper.not_running
    "正在重启服务",                                                                 // native.helper.restarting
    "后台服务归属其他用户，请重新登录",                                             // native.helper.permission_denied
    "无法连接后台服务",                                                             // native.helper.unreachable
    "发现新版本 Corvane {version}。",                                               // native.update.found
    "现在下载并安装吗？安装时 Windows 会请求管理员授权，Corvane 会自动重新打开。",  // native.update.confirm
    "Corvane 更新",                                                                 // native.update.caption
    "无法检查更新，请稍后重试",                                                     // native.update.check_failed
    "下载或校验更新失败，当前版本未受影响",                                         // native.update.download_failed
    "安装程序未能启动，当前版本未受影响",                                           // native.update.installer_failed
    "无法读取本机账号信息，请重新打开应用。若反复出现，请重新安装。",               // native.storage_error
    "暂时无法填写邀请码",                                                           // native.invite_redeem_failed
    "已退出登录，但后台服务仍持有连接凭据，请重启应用：{detail}",                   // native.signed_out_helper
    "Corvane 在线客服",                                                             // native.support_title
    "暂时无法打开客服，请稍后再试",                                                 // native.support_failed
};

// zh-Hant
constexpr std::array<std::string_view, kNativeKeyCount> kTraditionalChinese = {
    "開啟 Corvane",                        // native.tray.open
    "連線",                                // native.tray.connect
    "中斷連線",                            // native.tray.disconnect
    "結束",                                // native.tray.quit
    "Corvane · 已連線",                    // native.tray.tip_connected
    "Corvane · 未連線",                    // native.tray.tip_disconnected
    "請重新安裝程式",                      // native.helper.not_installed
    "背景服務未執行",                      // native.helper.not_running
    "正在重新啟動服務",                    // native.helper.restarting
    "背景服務屬於其他使用者，請重新登入",  // native.helper.permission_denied
    "無法連線到背景服務",                  // native.helper.unreachable
    "發現新版本 Corvane {version}。",      // native.update.found
    "現在下載並安裝嗎？安裝時 Windows 會要求系統管理員授權，Corvane 會自動重新開啟。",  // native.update.confirm
    "Corvane 更新",                                                                     // native.update.caption
    "無法檢查更新，請稍後重試",                                                         // native.update.check_failed
    "下載或驗證更新失敗，目前版本不受影響",                                             // native.update.download_failed
    "安裝程式未能啟動，目前版本不受影響",                                  // native.update.installer_failed
    "無法讀取本機帳號資訊，請重新開啟應用程式。若反覆發生，請重新安裝。",  // native.storage_error
    "暫時無法填寫邀請碼",                                                  // native.invite_redeem_failed
    "已登出，但背景服務仍持有連線憑證，請重新啟動應用程式：{detail}",      // native.signed_out_helper
    "Corvane 線上客服",                                                    // native.support_title
    "暫時無法開啟客服，請稍後再試",                                        // native.support_failed
};

// ko
constexpr std::
    array<std::string_view, kNativeKeyCount>
        kKorean =
            {
                "Corvane 열기",                                                   // native.tray.open
                "연결",                                                           // native.tray.connect
                "연결 해제",                                                      // native.tray.disconnect
                "종료",                                                           // native.tray.quit
                "Corvane · 연결됨",                                               // native.tray.tip_connected
                "Corvane · 연결 안 됨",                                           // native.tray.tip_disconnected
                "프로그램을 다시 설치하세요",                                     // native.helper.not_installed
                "백그라운드 서비스가 실행되고 있지 않습니다",                     // native.helper.not_running
                "서비스를 다시 시작하는 중",                                      // native.helper.restarting
                "백그라운드 서비스가 다른 사용자 소유입니다. 다시 로그인하세요",  // native.helper.permission_denied
                "백그라운드 서비스에 연결할 수 없습니다",                         // native.helper.unreachable
                "Corvane {version} 새 버전이 나왔습니다.",                        // native.update.found
                "지금 다운로드해 설치할까요? 설치 중 Windows가 관리자 권한을 요청하며, Corvane은 자동으로 다시 "
                "열립니다.",                                                // native.update.confirm
                "Corvane 업데이트",                                         // native.update.caption
                "업데이트를 확인할 수 없습니다. 잠시 후 다시 시도하세요.",  // native.update.check_failed
                "업데이트를 다운로드하거나 확인하지 못했습니다. 현재 버전에는 영향이 없습니다.",  // native.update.download_failed
                "설치 프로그램이 시작되지 않았습니다. 현재 버전에는 영향이 없습니다.",  // native.update.installer_failed
                "이 컴퓨터의 계정 정보를 읽을 수 없습니다. 앱을 다시 열고, 계속되면 다시 설치하세요.",  // native.storage_error
                "지금은 초대 코드를 입력할 수 없습니다",  // native.invite_redeem_failed
                "로그아웃했지만 백그라운드 서비스가 아직 연결 자격 증명을 가지고 있습니다. 앱을 다시 시작하세요: "
                "{detail}",                                                // native.signed_out_helper
                "Corvane 실시간 상담",                                     // native.support_title
                "지금은 상담을 열 수 없습니다. 잠시 후 다시 시도하세요.",  // native.support_failed
};

// ja
constexpr std::array<std::string_view, kNativeKeyCount> kJapanese = {
    "Corvane を開く",                                                              // native.tray.open
    "接続",                                                                        // native.tray.connect
    "切断",                                                                        // native.tray.disconnect
    "終了",                                                                        // native.tray.quit
    "Corvane · 接続済み",                                                          // native.tray.tip_connected
    "Corvane · 未接続",                                                            // native.tray.tip_disconnected
    "プログラムを再インストールしてください",                                      // native.helper.not_installed
    "バックグラウンドサービスが動作していません",                                  // native.helper.not_running
    "サービスを再起動しています",                                                  // native.helper.restarting
    "バックグラウンドサービスは別のユーザーのものです。ログインし直してください",  // native.helper.permission_denied
    "バックグラウンドサービスに接続できません",                                    // native.helper.unreachable
    "Corvane {version} が公開されました。",                                        // native.update.found
    "今すぐダウンロードしてインストールしますか？インストール時に Windows が管理者の許可を求め、Corvane "
    "は自動で開き直します。",                                                  // native.update.confirm
    "Corvane のアップデート",                                                  // native.update.caption
    "アップデートを確認できません。しばらくしてからもう一度お試しください。",  // native.update.check_failed
    "アップデートのダウンロードまたは検証に失敗しました。現在のバージョンには影響ありません。",  // native.update.download_failed
    "インストーラを起動できませんでした。現在のバージョンには影響ありません。",  // native.update.installer_failed
    "このコンピュータのアカウント情報を読み込めません。アプリを開き直してください。繰り返す場合は再インストールしてくだ"
    "さい。",                          // native.storage_error
    "現在招待コードを入力できません",  // native.invite_redeem_failed
    "ログアウトしましたが、バックグラウンドサービスがまだ接続情報を保持しています。アプリを再起動してください：{"
    "detail}",                                                             // native.signed_out_helper
    "Corvane チャットサポート",                                            // native.support_title
    "現在サポートを開けません。しばらくしてからもう一度お試しください。",  // native.support_failed
};

// vi
constexpr std::array<std::string_view, kNativeKeyCount> kVietnamese = {
    "Mở Corvane",                                                    // native.tray.open
    "Kết nối",                                                       // native.tray.connect
    "Ngắt kết nối",                                                  // native.tray.disconnect
    "Thoát",                                                         // native.tray.quit
    "Corvane · Đã kết nối",                                          // native.tray.tip_connected
    "Corvane · Chưa kết nối",                                        // native.tray.tip_disconnected
    "Vui lòng cài đặt lại chương trình",                             // native.helper.not_installed
    "Dịch vụ nền không chạy",                                        // native.helper.not_running
    "Đang khởi động lại dịch vụ",                                    // native.helper.restarting
    "Dịch vụ nền thuộc về người dùng khác, vui lòng đăng nhập lại",  // native.helper.permission_denied
    "Không kết nối được dịch vụ nền",                                // native.helper.unreachable
    "Đã có Corvane {version}.",                                      // native.update.found
    "Tải và cài đặt ngay bây giờ? Khi cài, Windows sẽ yêu cầu quyền quản trị và Corvane sẽ tự mở lại.",  // native.update.confirm
    "Cập nhật Corvane",                                                                 // native.update.caption
    "Không thể kiểm tra cập nhật. Vui lòng thử lại sau.",                               // native.update.check_failed
    "Tải hoặc xác minh bản cập nhật thất bại. Phiên bản hiện tại không bị ảnh hưởng.",  // native.update.download_failed
    "Trình cài đặt không khởi động được. Phiên bản hiện tại không bị ảnh hưởng.",  // native.update.installer_failed
    "Không đọc được thông tin tài khoản trên máy này. Vui lòng mở lại ứng dụng; nếu vẫn lặp lại, hãy cài đặt lại.",  // native.storage_error
    "Hiện không nhập được mã mời",  // native.invite_redeem_failed
    "Đã đăng xuất, nhưng dịch vụ nền vẫn giữ thông tin kết nối. Vui lòng khởi động lại ứng dụng: {detail}",  // native.signed_out_helper
    "Hỗ trợ trực tuyến Corvane",                         // native.support_title
    "Hiện không mở được hỗ trợ. Vui lòng thử lại sau.",  // native.support_failed
};

// fa
constexpr std::array<std::string_view, kNativeKeyCount> kPersian =
    {
        "باز کردن Corvane",                                                     // native.tray.open
        "اتصال",                                                                // native.tray.connect
        "قطع اتصال",                                                            // native.tray.disconnect
        "خروج",                                                                 // native.tray.quit
        "Corvane · متصل",                                                       // native.tray.tip_connected
        "Corvane · قطع",                                                        // native.tray.tip_disconnected
        "لطفاً برنامه را دوباره نصب کنید",                                       // native.helper.not_installed
        "سرویس پس\u200cزمینه اجرا نمی\u200cشود",                                // native.helper.not_running
        "در حال راه\u200cاندازی دوبارهٔ سرویس",                                  // native.helper.restarting
        "سرویس پس\u200cزمینه متعلق به کاربر دیگری است؛ لطفاً دوباره وارد شوید",  // native.helper.permission_denied
        "اتصال به سرویس پس\u200cزمینه ممکن نیست",                               // native.helper.unreachable
        "نسخهٔ جدید Corvane {version} آمده است.",                                // native.update.found
        "همین حالا دانلود و نصب شود؟ هنگام نصب، Windows اجازهٔ مدیر سیستم را می\u200cخواهد و Corvane خودکار دوباره باز "
        "می\u200cشود.",                                                        // native.update.confirm
        "به\u200cروز\u200cرسانی Corvane",                                      // native.update.caption
        "بررسی به\u200cروز\u200cرسانی ممکن نشد. لطفاً بعداً دوباره تلاش کنید.",  // native.update.check_failed
        "دانلود یا بررسی صحت به\u200cروز\u200cرسانی ناموفق بود. نسخهٔ فعلی تغییری نکرده است.",  // native.update.download_failed
        "برنامهٔ نصب اجرا نشد. نسخهٔ فعلی تغییری نکرده است.",  // native.update.installer_failed
        "اطلاعات حساب این رایانه خوانده نشد. لطفاً برنامه را دوباره باز کنید و اگر تکرار شد، دوباره نصبش کنید.",  // native.storage_error
        "فعلاً ثبت کد دعوت ممکن نیست",  // native.invite_redeem_failed
        "خارج شدید، اما سرویس پس\u200cزمینه هنوز اطلاعات اتصال را نگه داشته است. لطفاً برنامه را دوباره باز کنید: "
        "{detail}",                                                       // native.signed_out_helper
        "پشتیبانی آنلاین Corvane",                                        // native.support_title
        "فعلاً باز کردن پشتیبانی ممکن نیست. لطفاً بعداً دوباره تلاش کنید.",  // native.support_failed
};

}  // namespace

// Must follow the order of kUiLanguages, because NativeText uses the position of the language code
// as the index here: "ko" is at 3, which picks kKorean. The arrays all have one type, so a swapped
// pair still compiles and shows the wrong language. A new language needs its code and its pointer
// at the same position, and the size 7 raised here and in the header; a slot without a pointer
// would be null, and NativeText dereferences it unchecked. The pointers stay valid for the whole
// run because the arrays have static storage.
const std::array<const std::array<std::string_view, kNativeKeyCount>*, 7> kNativeTables = {
    &kEnglish, &kSimplifiedChinese, &kTraditionalChinese, &kKorean, &kJapanese, &kVietnamese, &kPersian,
};

}  // namespace tamrik
